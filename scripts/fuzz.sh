#!/usr/bin/env bash
# Runs the fuzz targets built in BUILD for SECONDS each, PARALLEL at a time,
# and prints the executions of each. Inputs are limited to 1 MiB and the
# process to 2 GiB resident (a single allocation above that counts as a
# failure too). Exit status 1 when any target failed.
#   scripts/fuzz.sh BUILD SECONDS PARALLEL [TARGET...]
set -uo pipefail
cd "$(dirname "$0")/.."
build=$1 seconds=$2 parallel=$3
shift 3
targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in tests/fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
mkdir -p "$build/logs"

run() {
  local t=$1
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  local limits=(-max_len=1048576 -rss_limit_mb=2048 -timeout=60 -artifact_prefix="$build/artifacts/$t/")
  # Past failures run once, not as seeds: some are memory bombs whose
  # mutations would each inflate hundreds of megabytes and slow the search.
  local past=()
  [[ -d tests/fuzz/regressions/$t ]] && mapfile -t past < <(find "tests/fuzz/regressions/$t" -type f ! -name '.*')
  : >"$build/logs/$t.log"
  ((${#past[@]})) && "$build/fuzz_$t" "${limits[@]}" "${past[@]}" >>"$build/logs/$t.log" 2>&1
  "$build/fuzz_$t" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    "$build/corpus/$t" "tests/fuzz/corpus/$t" >>"$build/logs/$t.log" 2>&1
}
export -f run
export build seconds
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run {}'

failed=0
printf '%-16s %14s  %s\n' target executions result
for t in "${targets[@]}"; do
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$' | tail -1)
  found=$(find "$build/artifacts/$t" -type f | wc -l)
  result=clean
  if ((found > 0)); then
    result="$found failing input(s) in $build/artifacts/$t (see $build/logs/$t.log)"
    failed=1
  fi
  printf '%-16s %14s  %s\n' "$t" "${execs:-?}" "$result"
done
exit $failed
