#!/usr/bin/env python3
"""Live index benchmark: the time from a file's save to its first hit through
the agent server's `documents_search` (median and 95th percentile over SAVES
saves), and the watching agent server's idle CPU and memory on a corpus.

Usage: bench/watch_bench.py [--corpus DIR] [--saves 50] [--idle-seconds 60]
                            [--home DIR] [--skip-build]

The corpus folder (default ../corpus; the ten-times corpus for the idle
figures) is registered and indexed once in a fresh offline home under a
temporary folder, or in --home DIR, which is kept and reused (index the
ten-times corpus once, measure many times). The saves go to a small folder of
their own, registered beside the corpus, so the corpus is never written to.
Each save alternates between a new file and rewriting an existing one with a
new word, written in place, and is searched for every 20 ms until it is found.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cli(env, *args):
    out = subprocess.run([os.path.join(ROOT, "build/release/tarnwick-cli"), *args], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True)
    return out.stdout


class Agent:
    """The agent server as a child, spoken to one JSON-RPC line at a time."""

    def __init__(self, env):
        self.proc = subprocess.Popen(
            [os.path.join(ROOT, "build/release/tarnwick-documents"), "--mcp"], env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            bufsize=1)
        self.next_id = 0
        self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "watch_bench", "version": "1"}})

    def call(self, method, params):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.next_id,
                                          "method": method, "params": params}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def search(self, query):
        reply = self.call("tools/call", {"name": "documents_search",
                                         "arguments": {"query": query, "limit": 1}})
        return reply["result"]["content"][0]["text"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(parts[11]) + int(parts[12])) / ticks  # utime + stime


def wait_for_watch(env, db, timeout=600):
    """Waits until the agent server reports its watch set up; returns the report."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status = json.loads(cli(env, "--library", db, "status", "--json"))
        watch = status.get("watch", {})
        if watch.get("mode") == "watching" and watch.get("watched", 0) > 0:
            return watch
        time.sleep(0.2)
    raise SystemExit("the agent server did not start watching in time")


def percentile(values, p):
    ordered = sorted(values)
    k = (len(ordered) - 1) * p
    low = int(k)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (k - low)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=os.environ.get("CORPUS_DIR", os.path.join(ROOT, "../corpus")))
    ap.add_argument("--saves", type=int, default=50)
    ap.add_argument("--idle-seconds", type=float, default=60)
    ap.add_argument("--home", help="a home to keep and reuse (indexed once)")
    ap.add_argument("--skip-build", action="store_true")
    args = ap.parse_args()
    corpus = os.path.realpath(args.corpus)
    if not os.path.isdir(corpus):
        raise SystemExit(f"no corpus at {corpus} (see ../shared/bench/make-corpus.sh)")
    if not args.skip_build:
        subprocess.run([os.path.join(ROOT, "scripts/build"), "release", "tarnwick-cli",
                        "tarnwick-documents"], check=True, stdout=subprocess.DEVNULL)

    work = tempfile.mkdtemp(prefix="watch-bench-")
    home = os.path.realpath(args.home) if args.home else os.path.join(work, "home")
    support = os.path.join(home, ".config/tarnwick-documents")
    os.makedirs(support, exist_ok=True)
    env = dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS="disabled:",
               QT_QPA_PLATFORM="offscreen")
    with open(os.path.join(support, "settings.json"), "w") as f:
        json.dump({"dense_enabled": False, "answer_backend": "off", "watch_folders": True}, f)
    db = os.path.join(support, "library.sqlite3")
    saves = os.path.join(home, "watch-bench-saves")
    os.makedirs(saves, exist_ok=True)
    agent = None
    try:
        folders = cli(env, "--library", db, "folders").split("\n")
        if corpus not in folders:
            cli(env, "--library", db, "add", corpus)
        if saves not in folders:
            cli(env, "--library", db, "add", saves)
        started = time.monotonic()
        cli(env, "--library", db, "scan")
        print(f"index (or check) before the run: {time.monotonic() - started:.1f} s")

        started = time.monotonic()
        agent = Agent(env)
        watch = wait_for_watch(env, db)
        print(f"watch set up: {watch['watched']} directories in "
              f"{time.monotonic() - started:.1f} s, {watch['unwatched']} beyond the limit")
        pid = agent.proc.pid

        # Idle: nothing changes; the watcher only waits.
        time.sleep(2)
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(args.idle_seconds)
        cpu1, t1 = cpu_seconds(pid), time.monotonic()
        status = proc_status(pid)
        print(f"idle CPU: {100 * (cpu1 - cpu0) / (t1 - t0):.3f} % of one core over "
              f"{t1 - t0:.0f} s; memory {status['VmRSS']} resident, {status['VmHWM']} peak")

        latencies = []
        for i in range(args.saves):
            word = f"zqxsave{i}w{os.getpid()}"
            name = f"note{i // 2}.txt"
            with open(os.path.join(saves, name), "w") as f:
                f.write(f"A note saved for the benchmark, with the word {word} in it.\n")
            saved = time.monotonic()
            while agent.search(word).startswith("No passages match"):
                if time.monotonic() - saved > 60:
                    raise SystemExit(f"save {i} was not found within 60 s")
                time.sleep(0.02)
            latencies.append(time.monotonic() - saved)
        status = proc_status(pid)
        print(f"save to first hit over {len(latencies)} saves: median "
              f"{statistics.median(latencies) * 1000:.0f} ms, p95 "
              f"{percentile(latencies, 0.95) * 1000:.0f} ms (min {min(latencies) * 1000:.0f}, "
              f"max {max(latencies) * 1000:.0f}); the debounce waits 300 ms of quiet")
        print(f"memory after the saves: {status['VmRSS']} resident, {status['VmHWM']} peak")
    finally:
        if agent:
            agent.close()
        shutil.rmtree(work, ignore_errors=True)
        if args.home:
            shutil.rmtree(saves, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
