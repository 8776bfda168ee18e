#!/usr/bin/env bash
# Side-by-side figures against the goals set by the peers: full index time,
# peak memory, database size (with its tables and indexes page by page),
# unchanged rescan, one query as a whole process with the default settings in
# a fresh home, Find in-process (median and 95th percentile over the 20
# benchmark queries), and optionally the same on a corpus ten times as large
# and the cost of this build's full index against another build's.
#
# Usage: [RUNS=3] [QUERY_RUNS=5] [SCALE10=1] [SKIP_BUILD=1] [BASELINE_CLI=path]
#        bench/peers_bench.sh [CORPUS_DIR]
#
# BASELINE_CLI names the command-line tool of another build (say, before a
# change): its full index is timed in turn with ours, A B A B, and the cost of
# ours against it is reported (goal: at most 10 % more).
#
# The peers' figures are the ones published beside the corpus
# (../shared/bench/README.md, measured on this kind of machine); the peer
# programs themselves are not installed or run here. Each of our figures is the
# median of RUNS runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
corpus="$(realpath -m "${1:-${CORPUS_DIR:-../corpus}}")"
queries="${QUERIES:-$root/../shared/bench/queries.tsv}"
# A work tree one level further down finds the shared folder two levels up.
[ -f "$queries" ] || queries="$root/../../shared/bench/queries.tsv"
runs="${RUNS:-3}"
query_runs="${QUERY_RUNS:-5}"

# Published peer figures (see above) and our goals against them.
peer_index_s=41.4        # the peer's full index in the latest side-by-side run (42-60 s before)
peer_index_mib=346       # the peer's peak memory while indexing
peer_db_mib=234          # the peer's index size
db_step=1.8              # this round's step towards it: at most 1.8 times the peer's
peer_rescan_s=1.7        # the peer's incremental pass with nothing changed
peer_query_ms=24.6       # the peer's query tool, top 10, one query as a whole process (median)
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

# The database page by page (MiB): the postings table and its term index, the
# passages with their indexes, the vocabulary, everything else, free pages.
db_pages() {
  sqlite3 -readonly "$1" "
    SELECT printf('%.1f', coalesce(sum(pgsize) FILTER (WHERE name = 'postings'), 0) / 1048576.0),
           printf('%.1f', coalesce(sum(pgsize) FILTER (WHERE name LIKE 'postings_%'), 0) / 1048576.0),
           printf('%.1f', coalesce(sum(pgsize) FILTER (WHERE name = 'chunks' OR name LIKE 'chunks_%'), 0) / 1048576.0),
           printf('%.1f', coalesce(sum(pgsize) FILTER (WHERE name = 'vocab' OR name LIKE '%autoindex_vocab%'), 0) / 1048576.0),
           printf('%.1f', coalesce(sum(pgsize) FILTER (WHERE name NOT LIKE 'postings%' AND name NOT LIKE 'chunks%'
                                                       AND name != 'vocab' AND name NOT LIKE '%autoindex_vocab%'), 0) / 1048576.0),
           printf('%.1f', (SELECT freelist_count * page_size FROM pragma_freelist_count, pragma_page_size) / 1048576.0)
    FROM dbstat" | tr '|' ' '
}
read -r pg_postings pg_term pg_passages pg_vocab pg_rest pg_free < <(db_pages "$db")

# One query as a whole process, with the default settings (the local model
# server is probed and absent) in a home of its own: every benchmark query
# QUERY_RUNS times.
query_home="$work/query-home"
mkdir -p "$query_home"
query_ms=()
while IFS=$'\t' read -r _ _ q; do
  for ((i = 0; i < query_runs; i++)); do
    t0=$EPOCHREALTIME
    HOME="$query_home" "$cli" --library "$db" find "$q" >/dev/null 2>&1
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
  "$peer_db_mib" "<= peer x $db_step" \
  "$(yes_no "$db_bytes / 1048576 <= $peer_db_mib * $db_step") ($(awk -v a="$db_bytes" -v b="$peer_db_mib" 'BEGIN {printf "%.2fx", a / 1048576 / b}'); <= peer: $(yes_no "$db_bytes / 1048576 <= $peer_db_mib"))"
report "  postings table / its indexes (MiB)" "$pg_postings / $pg_term" "" "" ""
report "  passages / vocabulary / rest / free" "$pg_passages / $pg_vocab / $pg_rest / $pg_free" "" "" ""
report "unchanged rescan (s)" "$rescan_s" "$peer_rescan_s" "<= peer / 15" \
  "$(yes_no "$rescan_s * 15 <= $peer_rescan_s") ($(awk -v a="$peer_rescan_s" -v b="$rescan_s" 'BEGIN {printf "%.1fx", a / b}'))"
report "one query as a whole process, p50 (ms)" "$query_p50" "$peer_query_ms" "<= peer / 2" \
  "$(yes_no "$query_p50 * 2 <= $peer_query_ms") (default settings, fresh home)"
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

if [ -n "${BASELINE_CLI:-}" ]; then
  # This build's full index against another build's, in turn (A B A B), each
  # into a database of its own: the cost of what this build adds.
  base_db="$work/baseline.sqlite3"
  ours=() theirs=()
  for ((i = 0; i < runs; i++)); do
    for pair in "$cli:$db" "$BASELINE_CLI:$base_db"; do
      program="${pair%%:*}" target="${pair#*:}"
      rm -f "$target" "$target-wal" "$target-shm"
      "$program" --library "$target" add "$corpus" >/dev/null 2>&1
      read -r s _ < <(timed "$program" --library "$target" scan)
      if [ "$program" = "$cli" ]; then ours+=("$s"); else theirs+=("$s"); fi
    done
  done
  ours_s=$(printf '%s\n' "${ours[@]}" | median)
  theirs_s=$(printf '%s\n' "${theirs[@]}" | median)
  report "full index against the baseline build (s)" "$ours_s" "$theirs_s" "<= baseline x 1.1" \
    "$(yes_no "$ours_s <= $theirs_s * 1.1") ($(awk -v a="$ours_s" -v b="$theirs_s" 'BEGIN {printf "%+.1f%%", 100 * (a / b - 1)}'))"
fi
