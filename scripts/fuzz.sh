#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each for a given time, several at once. An input that makes a target fail is copied to
# tests/fuzz/<target>/, where the normal test build replays it from then on, and the script
# exits non-zero. Prints the executions and the coverage each target reached.
#
#   scripts/fuzz.sh [--time SECONDS] [--parallel N] [--smoke] [TARGET...]
#
#   --time      seconds per target (default 600, the figure for a release)
#   --smoke     8 seconds per target (what CI runs)
#   --parallel  targets run at once (default: the cores, at most 4)
#   TARGET      names such as command_line (default: every target)
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-fuzz"
seconds=600
cores=$(nproc 2>/dev/null || echo 2)
parallel=$cores
[ "$parallel" -gt 4 ] && parallel=4
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds=$2; shift ;;
    --smoke) seconds=8 ;;
    --parallel) parallel=$2; shift ;;
    -*) sed -n '2,13p' "$0" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done

echo "== fuzz build"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKILN_FUZZ=ON -DKILN_BENCH=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target fuzzers -j "$(( cores > 4 ? 4 : cores ))" || exit 1

if [ "${#targets[@]}" -eq 0 ]; then
  for program in "$build"/fuzz/fuzz_*; do targets+=("${program##*/fuzz_}"); done
fi

# One target: its corpus grows in build-fuzz/corpus/<target> from the seeds and from earlier
# runs; failing inputs land in build-fuzz/crashes/<target>/.
run_target() {
  local name=$1
  local corpus="$build/corpus/$name"
  local crashes="$build/crashes/$name"
  # Inputs of an earlier run are in tests/fuzz already: only this run's count.
  rm -rf "$crashes"
  mkdir -p "$corpus" "$crashes"
  [ -d "$here/fuzz/corpus/$name" ] && cp -n "$here/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" >"$build/$name.log" 2>&1
}

mkdir -p "$build/corpus" "$build/crashes"
echo "== fuzzing ${#targets[@]} targets, $seconds s each, $parallel at once"
running=0
for name in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/fuzz_$name" ]; then echo "no fuzz target $name" >&2; exit 2; fi
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-20s %12s %8s %8s  %s\n' target executions cov ft result
for name in "${targets[@]}"; do
  log="$build/$name.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
  [ -z "$done_line" ] && done_line=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  result=clean
  found=$(find "$build/crashes/$name" -type f 2>/dev/null)
  if [ -n "$found" ]; then
    result="FAILED (inputs copied to tests/fuzz/$name)"
    mkdir -p "$here/tests/fuzz/$name"
    cp $found "$here/tests/fuzz/$name"/
    status=1
  fi
  printf '%-20s %12s %8s %8s  %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
[ "$status" = 0 ] || echo "== see $build/<target>.log"
exit "$status"
