#!/usr/bin/env bash
# Builds the fuzz harnesses and runs every one of them at once for the given time
# (default 600 s), spread over all cores, then prints each harness's executions and
# findings and a total line:
#   scripts/fuzz.sh [seconds]
# Each harness starts from its seeds and the inputs that once found a fault; what it finds
# (new inputs, crashing inputs, its log) goes to build/fuzz-work/<harness>/, never into the
# seeds. The exit status is 1 when anything was found.
set -euo pipefail
source "$(dirname "$0")/common.sh"

seconds=${1:-600}
case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;;
esac

ensure_packages
fetch_deps
configure_and_build

FUZZ_SOURCES="$ROOT/tests/fuzz"
HARNESSES="$BUILD/tests/fuzz/harnesses"
WORK="$BUILD/fuzz-work"

names=()
for source in "$FUZZ_SOURCES"/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  names+=("$name")
done

# One process per harness; when there are more cores than harnesses, each harness forks
# as many workers as its share of the cores.
cores=$(nproc)
workers=$((cores / ${#names[@]}))
[ "$workers" -lt 1 ] && workers=1
extra=(-seed=0)
[ "$workers" -gt 1 ] && extra+=(-fork="$workers")

echo "fuzzing ${#names[@]} harnesses for $seconds s on $cores cores ($workers worker(s) each)"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' INT TERM
mkdir -p "$WORK"
for name in "${names[@]}"; do
  sh "$FUZZ_SOURCES/run-fuzzer.sh" "$FUZZ_SOURCES/${name}_fuzz.cpp" "$HARNESSES/fuzz-$name" \
    "$HARNESSES/corpus/$name" "$FUZZ_SOURCES/regressions/$name" "$WORK/$name" -1 "$seconds" "${extra[@]}" \
    > "$WORK/$name.log" 2>&1 &
  pids+=($!)
done
statuses=()
for pid in "${pids[@]}"; do
  status=0
  wait "$pid" || status=$?
  statuses+=("$status")
done
trap - INT TERM

# Executions: the final statistics, else the last progress line (a run that stopped
# early, or the forking parent, which only prints progress).
executions() {
  local log=$1 n
  n=$(sed -n 's/^stat::number_of_executed_units: \([0-9]*\)$/\1/p' "$log" | tail -n 1)
  [ -z "$n" ] && n=$(sed -n 's/^#\([0-9][0-9]*\)[^0-9].*/\1/p' "$log" | tail -n 1)
  echo "${n:-0}"
}

# The inputs libFuzzer kept for a fault in one harness's work directory.
artifacts() {
  find "$1" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \)
}

total_runs=0 total_found=0 listed=()
printf '%-20s %15s %9s\n' harness executions findings
for i in "${!names[@]}"; do
  name=${names[$i]}
  mkdir -p "$WORK/$name"
  mv "$WORK/$name.log" "$WORK/$name/log"
  runs=$(executions "$WORK/$name/log")
  mapfile -t kept < <(artifacts "$WORK/$name")
  found=${#kept[@]}
  listed+=("${kept[@]}")
  # A harness that stopped with an error but left no input (it failed on its seeds or its
  # setup) counts as one finding: its log tells.
  if [ "${statuses[$i]}" -ne 0 ] && [ "$found" -eq 0 ]; then
    found=1
    listed+=("$WORK/$name/log (stopped with status ${statuses[$i]})")
  fi
  printf '%-20s %15d %9d\n' "$name" "$runs" "$found"
  total_runs=$((total_runs + runs)) total_found=$((total_found + found))
done
printf '%-20s %15d %9d\n' total "$total_runs" "$total_found"
if [ "$total_found" -gt 0 ]; then
  echo "findings:"
  printf '  %s\n' "${listed[@]}"
  exit 1
fi
