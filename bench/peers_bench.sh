#!/usr/bin/env bash
# Side-by-side figures against the goals set by the peers: full index time,
# peak memory, database size, unchanged rescan, one query as a whole process,
# Find in-process (median and 95th percentile over the 20 benchmark queries),
# and optionally the same on a corpus ten times as large.
#
# Usage: [RUNS=3] [QUERY_RUNS=5] [SCALE10=1] [SKIP_BUILD=1] bench/peers_bench.sh [CORPUS_DIR]
#
# The peers' figures are the ones published beside the corpus
# (../shared/bench/README.md, measured on this kind of machine); the peer
# programs themselves are not installed or run here. Each of our figures is the
# median of RUNS runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
corpus="$(realpath -m "${1:-${CORPUS_DIR:-../corpus}}")"
queries="$root/../shared/bench/queries.tsv"
runs="${RUNS:-3}"
query_runs="${QUERY_RUNS:-5}"

# Published peer figures (see above) and our goals against them.
peer_index_s=51          # the peer's full index, 42-60 s: the middle
peer_index_mib=346       # the peer's peak memory while indexing
peer_db_mib=234          # the peer's index size
peer_rescan_s=1.7        # the peer's incremental pass with nothing changed
peer_query_ms=29         # the peer's query tool, top 10, one query as a whole process
peer_find_p50_ms=0.73    # the in-process peer, OR of the terms, median

programs=(tarnwick-cli search_bench)
. bench/bench_env.sh
search_bench="$root/build/release/bench/search_bench"

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Indexes `folder` from scratch RUNS times; leaves the last database at $2 and
# prints "index_s peak_kib rescan_s".
index_runs() {
  local folder="$1" db="$2" i index_s=() peak=() rescan=()
  for ((i = 0; i < runs; i++)); do
    rm -f "$db" "$db-wal" "$db-shm"
    "$cli" --library "$db" add "$folder" >/dev/null 2>&1
    read -r s k < <(timed "$cli" --library "$db" scan)
    index_s+=("$s")
    peak+=("$k")
    read -r s _ < <(timed "$cli" --library "$db" scan)
    rescan+=("$s")
  done
  echo "$(printf '%s\n' "${index_s[@]}" | median) $(printf '%s\n' "${peak[@]}" | median)" \
    "$(printf '%s\n' "${rescan[@]}" | median)"
}

# Prints "p50_ms p95_ms" of Find in-process over every benchmark query.
find_in_process() {
  local db="$1"
  echo ok >"$db.complete"
  TWKD_BENCH_DB="$db" TWKD_CORPUS="$corpus" TWKD_QUERIES="$queries" \
    "$search_bench" --benchmark_filter='BM_Search/all' --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR > 1 && $1 ~ /all/ {print $(NF - 1), $NF}' | tr -d '"' | tail -1
}

files=$(awk '/^files:/ {print $2}' "$corpus/MANIFEST")
bytes=$(awk '/^bytes:/ {print $2}' "$corpus/MANIFEST")
find "$corpus" -type f -exec cat {} + >/dev/null  # the page cache holds the corpus, as for the peers

db="$work/library.sqlite3"
read -r index_s peak_kib rescan_s < <(index_runs "$corpus" "$db")
db_bytes=$(stat -c %s "$db")

# One query as a whole process: every benchmark query QUERY_RUNS times.
query_ms=()
while IFS=$'\t' read -r _ _ q; do
  for ((i = 0; i < query_runs; i++)); do
    t0=$EPOCHREALTIME
    "$cli" --library "$db" find "$q" >/dev/null 2>&1
    t1=$EPOCHREALTIME
    query_ms+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", (b - a) * 1000}')")
  done
done < <(tail -n +2 "$queries")
query_p50=$(printf '%s\n' "${query_ms[@]}" | median)
read -r find_p50 find_p95 < <(find_in_process "$db")

report() {  # figure ours peer goal met
  printf '%-44s %14s %14s %22s  %s\n' "$@"
}
yes_no() { awk "BEGIN {print ($1) ? \"met\" : \"NOT met\"}"; }
echo "corpus: $files files, $(awk -v b="$bytes" 'BEGIN {printf "%.0f", b / 1e6}') MB; medians of $runs runs"
report "figure" "ours" "peer" "goal" ""
report "full index from scratch (s)" "$index_s" "$peer_index_s" "<= peer / 2.5" \
  "$(yes_no "$index_s * 2.5 <= $peer_index_s") ($(awk -v a="$peer_index_s" -v b="$index_s" 'BEGIN {printf "%.2fx", a / b}'))"
report "index rate (files/s, MB/s)" \
  "$(awk -v f="$files" -v b="$bytes" -v s="$index_s" 'BEGIN {printf "%.0f, %.1f", f / s, b / 1e6 / s}')" "" "" ""
report "peak memory while indexing (MiB)" "$(awk -v k="$peak_kib" 'BEGIN {printf "%.1f", k / 1024}')" \
  "$peer_index_mib" "< 150" "$(yes_no "$peak_kib / 1024 < 150")"
report "database size (MiB)" "$(awk -v b="$db_bytes" 'BEGIN {printf "%.1f", b / 1048576}')" \
  "$peer_db_mib" "<= peer" "$(yes_no "$db_bytes / 1048576 <= $peer_db_mib")"
report "unchanged rescan (s)" "$rescan_s" "$peer_rescan_s" "<= peer / 15" \
  "$(yes_no "$rescan_s * 15 <= $peer_rescan_s") ($(awk -v a="$peer_rescan_s" -v b="$rescan_s" 'BEGIN {printf "%.1fx", a / b}'))"
report "one query as a whole process, p50 (ms)" "$query_p50" "$peer_query_ms" "<= peer / 2" \
  "$(yes_no "$query_p50 * 2 <= $peer_query_ms")"
report "Find in-process, p50 (ms)" "$find_p50" "$peer_find_p50_ms" "<= peer x 2" \
  "$(yes_no "$find_p50 <= $peer_find_p50_ms * 2")"
report "Find in-process, p95 (ms)" "$find_p95" "" "< 20" "$(yes_no "$find_p95 < 20")"

if [ -n "${SCALE10:-}" ]; then
  # Ten copies of the corpus, each file renamed, as hard links (same bytes,
  # different paths): about 1.7 GB to index.
  big="$work/corpus10"
  mkdir -p "$big"
  for k in $(seq 1 10); do
    cp -al "$corpus" "$big/c$k"
    find "$big/c$k" -type f -name '*.*' -print0 |
      perl -0 -ne 'chomp; my ($d, $f) = m{^(.*)/([^/]*)$}; rename $_, "$d/c'"$k"'-$f" or die "$_: $!"'
  done
  runs=1
  db10="$work/library10.sqlite3"
  read -r index10_s peak10_kib _ < <(index_runs "$big" "$db10")
  read -r _ find10_p95 < <(find_in_process "$db10")
  rate1=$(awk -v b="$bytes" -v s="$index_s" 'BEGIN {print b / s}')
  rate10=$(awk -v b="$bytes" -v s="$index10_s" 'BEGIN {print 10 * b / s}')
  report "10x corpus: index rate vs 1x" "$(awk -v a="$rate10" -v b="$rate1" 'BEGIN {printf "%.0f%%", 100 * a / b}')" \
    "" ">= 70%" "$(yes_no "$rate10 >= 0.7 * $rate1")"
  report "10x corpus: Find p95 (ms)" "$find10_p95" "" "< 50" "$(yes_no "$find10_p95 < 50")"
  report "10x corpus: peak memory (MiB)" "$(awk -v k="$peak10_kib" 'BEGIN {printf "%.1f", k / 1024}')" \
    "" "< 150" "$(yes_no "$peak10_kib / 1024 < 150")"
fi
