#!/usr/bin/env bash
# Crafted-files benchmark: files made to make a scan run away (a table whose
# rows repeat a huge header, a 40 MB line without a sentence end, EPUBs of
# hundreds of thousands of members, a ZIP bomb). Each is scanned alone into one
# library with the release build of tarnwick-cli, then all of them together
# into a fresh library; for each scan it prints the wall time, the peak memory
# (GNU time -v), the scan's summary and how much the database grew against the
# input. Goals: peak under 150 MiB, each file done in seconds, the database
# grown by a small multiple of the input at most.
#
# Usage: bench/crafted_bench.sh   (SKIP_BUILD=1 to use the build as it is;
#                                  KEEP=1 to keep the work folder;
#                                  CRAFTED=DIR to scan files made earlier by
#                                  bench/make_crafted_files.py DIR)
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${SKIP_BUILD:-}" ] || scripts/build release tarnwick-cli >/dev/null
cli="$PWD/build/release/tarnwick-cli"
work="$(mktemp -d)"
[ -n "${KEEP:-}" ] && echo "work folder: $work" || trap 'rm -rf "$work"' EXIT
export HOME="$work/home" DBUS_SESSION_BUS_ADDRESS="disabled:"
mkdir -p "$HOME/.config/tarnwick-documents"
echo '{"dense_enabled": false, "answer_backend": "off"}' >"$HOME/.config/tarnwick-documents/settings.json"

if [ -n "${CRAFTED:-}" ]; then
  files="$CRAFTED"
else
  files="$work/files"
  echo "making the crafted files in $files ..."
  python3 bench/make_crafted_files.py "$files"
fi

# Bytes of the database and its log.
db_bytes() {
  local n=0 f
  for f in "$1" "$1-wal"; do
    if [ -f "$f" ]; then n=$((n + $(stat -c %s "$f"))); fi
  done
  echo "$n"
}

# Scans one folder into a new library $1 and prints one line of figures; the
# database's growth is counted from the empty library.
scan_one() {
  local db="$1" folder="$2" label="$3"
  local input before after
  input=$(du -sb "$folder" | cut -f1)
  "$cli" --library "$db" add "$folder" >/dev/null
  before=$(db_bytes "$db")
  /usr/bin/time -v -o "$work/time" "$cli" --library "$db" scan >"$work/out" 2>&1 || true
  after=$(db_bytes "$db")
  local secs kib
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0;
         for (i = 1; i <= n; ++i) s = s * 60 + t[i]; print s}' "$work/time")
  kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
  awk -v l="$label" -v in_="$input" -v s="$secs" -v k="$kib" -v g="$((after - before))" \
      -v o="$(tail -1 "$work/out" | head -c 80)" 'BEGIN {
    printf "%-12s %9.1f MB %8.2f s %8.1f MiB %9.1f MB %7.2fx  %s\n",
           l, in_ / 1e6, s, k / 1024, g / 1e6, (in_ > 0 ? g / in_ : 0), o
  }'
}

printf "%-12s %12s %10s %12s %12s %8s  %s\n" file input time peak "db growth" ratio "scan summary"
for folder in "$files"/*/; do
  name="$(basename "$folder")"
  scan_one "$work/$name.sqlite3" "${folder%/}" "$name"
done
scan_one "$work/all.sqlite3" "$files" "all at once"
echo
echo "skipped files and their reasons:"
"$cli" --library "$work/all.sqlite3" skipped || true
