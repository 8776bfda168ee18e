#!/usr/bin/env bash
# Whole-process indexing benchmark: indexes the benchmark corpus from scratch
# with the release build of tarnwick-cli, then rescans it unchanged, and prints
# files/s, MB/s, the rescan time, the peak memory and the database size.
#
# Usage: bench/index_bench.sh [CORPUS_DIR]   (default: the corpus two folders up)
set -euo pipefail
cd "$(dirname "$0")/.."
corpus="${1:-${CORPUS_DIR:-../corpus}}"
programs=(tarnwick-cli)
. bench/bench_env.sh
db="$work/library.sqlite3"
"$cli" --library "$db" add "$corpus" >/dev/null

files=$(grep '^files:' "$corpus/MANIFEST" | awk '{print $2}')
bytes=$(grep '^bytes:' "$corpus/MANIFEST" | awk '{print $2}')
find "$corpus" -type f -exec cat {} + >/dev/null  # warm the page cache, as the peers were measured

read -r full_s full_kib < <(timed "$cli" --library "$db" scan)
read -r re_s re_kib < <(timed "$cli" --library "$db" scan)
size=$(stat -c %s "$db")
# PDF and packaged files go through the reader helpers: a helper that stopped
# shows here rather than as a faster index.
skipped=$("$cli" --library "$db" skipped 2>/dev/null || true)
echo "skipped files:    $(grep -c . <<<"$skipped" || true), of which the reader stopped on" \
  "$(grep -c ': the reader stopped: ' <<<"$skipped" || true)"
awk -v f="$files" -v b="$bytes" -v s="$full_s" -v k="$full_kib" -v r="$re_s" -v rk="$re_kib" -v z="$size" 'BEGIN {
  printf "full index:       %.2f s  (%.0f files/s, %.1f MB/s)  peak %.1f MiB\n", s, f/s, b/1e6/s, k/1024
  printf "unchanged rescan: %.3f s  peak %.1f MiB\n", r, rk/1024
  printf "database size:    %.1f MiB\n", z/1048576
  printf "peer figures (published): full index 42-60 s, 346 MiB peak, 234 MiB index; rescan 1.7 s\n"
}'
