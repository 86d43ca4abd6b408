#!/usr/bin/env bash
# Builds the fuzz harnesses and fuzzes every one of them at once for the given time
# (default 600 s), spread over all cores, then prints each harness's executions and
# findings and a total line:
#   scripts/fuzz.sh [seconds [executions]]
# With an execution goal, a harness stops once it has made that many executions, and the
# cores it leaves go to the harnesses still short of theirs.
# A harness fuzzes in runs of libFuzzer, one or several at once: each run makes a tenth of
# the goal (or, without a goal, goes on to the end of the time) and starts from everything
# the harness's earlier runs found, its seeds and the inputs that once found a fault. As many
# runs go at once as there are cores, or harnesses when there are more, so that every
# harness starts at once. What a harness finds (new inputs, crashing inputs, the log of
# every run) goes to build/fuzz-work/<harness>/, never into the seeds. The exit status is 1
# when anything was found.
set -euo pipefail
source "$(dirname "$0")/common.sh"

if asks_for_help "$@"; then
  echo "usage: $0 [seconds [executions]]: fuzzes every harness at once on all cores for the seconds"
  echo "given (default 600); with an execution goal each harness stops at that many executions."
  exit 0
fi
seconds=${1:-600} goal=${2:-0}
for n in "$seconds" "$goal"; do
  case "$n" in
    '' | *[!0-9]*) echo "usage: $0 [seconds [executions]]" >&2; exit 2 ;;
  esac
done
# Decimal whatever leading zeros they have, and small enough for the shell's arithmetic.
if [ $# -gt 2 ] || [ ${#seconds} -gt 9 ] || [ ${#goal} -gt 15 ] || [ "$((10#$seconds))" -eq 0 ]; then
  echo "usage: $0 [seconds [executions]]: at most two numbers, a time of 1 to 999999999 seconds" >&2
  exit 2
fi
seconds=$((10#$seconds)) goal=$((10#$goal))

ensure_packages
fetch_deps_and_build

FUZZ_SOURCES="$ROOT/tests/fuzz"
HARNESSES="$BUILD/tests/fuzz/harnesses"
WORK="$BUILD/fuzz-work"

names=()
for source in "$FUZZ_SOURCES"/*_fuzz.cpp; do
  names+=("$(basename "$source" _fuzz.cpp)")
done
cores=$(nproc)
slots=$((cores > ${#names[@]} ? cores : ${#names[@]}))
part=-1
[ "$goal" -gt 0 ] && part=$(((goal + 9) / 10))

# Executions: the final statistics, else the last progress line (a run that stopped early).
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

declare -A made=() running=() started=() failed=()
for name in "${names[@]}"; do
  made[$name]=0 running[$name]=0 started[$name]=0 failed[$name]=""
  rm -rf "${WORK:?}/$name"
  mkdir -p "$WORK/$name"
done

# Executions a harness still needs beyond what it has made and what its runs will make
# (without a goal, always some).
unclaimed() {
  local name=$1
  if [ "$goal" -eq 0 ]; then echo 1; else echo $((goal - made[$name] - running[$name] * part)); fi
}

# The harness the next run goes to: among those with no finding and executions unclaimed,
# the one with the fewest runs going, then the most executions unclaimed.
next_harness() {
  local name best="" best_running=0 best_left=0 left
  for name in "${names[@]}"; do
    [ -n "${failed[$name]}" ] && continue
    left=$(unclaimed "$name")
    [ "$left" -le 0 ] && continue
    if [ -z "$best" ] || [ "${running[$name]}" -lt "$best_running" ] ||
       { [ "${running[$name]}" -eq "$best_running" ] && [ "$left" -gt "$best_left" ]; }; then
      best=$name best_running=${running[$name]} best_left=$left
    fi
  done
  echo "$best"
}

declare -A run_of=() harness_of=()
start_run() {
  local name=$1 left=$((deadline - SECONDS)) runs=$part need k
  if [ "$goal" -gt 0 ]; then
    need=$(unclaimed "$name")
    [ "$need" -lt "$part" ] && runs=$need
  fi
  k=$((started[$name] + 1))
  started[$name]=$k
  running[$name]=$((running[$name] + 1))
  FUZZ_KEEP_WORK=1 sh "$FUZZ_SOURCES/run-fuzzer.sh" "$FUZZ_SOURCES/${name}_fuzz.cpp" "$HARNESSES/fuzz-$name" \
    "$HARNESSES/corpus/$name" "$FUZZ_SOURCES/regressions/$name" "$WORK/$name" "$runs" "$left" -seed="$k" \
    > "$WORK/$name/log.$k" 2>&1 &
  harness_of[$!]=$name run_of[$!]=$k
}

aim=""
[ "$goal" -gt 0 ] && aim=", to $goal executions each"
echo "fuzzing ${#names[@]} harnesses for $seconds s on $cores cores, $slots runs at once$aim"
trap 'kill "${!harness_of[@]}" 2>/dev/null || true' INT TERM
deadline=$((SECONDS + seconds))
while :; do
  while [ "${#harness_of[@]}" -lt "$slots" ] && [ "$SECONDS" -lt "$deadline" ]; do
    name=$(next_harness)
    [ -z "$name" ] && break
    start_run "$name"
  done
  [ "${#harness_of[@]}" -eq 0 ] && break
  status=0
  wait -n -p pid "${!harness_of[@]}" || status=$?
  name=${harness_of[$pid]} k=${run_of[$pid]}
  unset "harness_of[$pid]" "run_of[$pid]"
  running[$name]=$((running[$name] - 1))
  made[$name]=$((made[$name] + $(executions "$WORK/$name/log.$k")))
  [ "$status" -ne 0 ] && failed[$name]+="$WORK/$name/log.$k (stopped with status $status)"$'\n'
done
trap - INT TERM

total_runs=0 total_found=0 listed=() short=0
printf '%-20s %15s %6s %9s\n' harness executions runs findings
for name in "${names[@]}"; do
  mapfile -t kept < <(artifacts "$WORK/$name")
  found=${#kept[@]}
  listed+=("${kept[@]}")
  # A run that stopped with an error but left no input (it failed on its seeds or its setup)
  # counts as one finding: its log tells.
  if [ -n "${failed[$name]}" ] && [ "$found" -eq 0 ]; then
    mapfile -t logs < <(printf '%s' "${failed[$name]}")
    found=${#logs[@]}
    listed+=("${logs[@]}")
  fi
  printf '%-20s %15d %6d %9d\n' "$name" "${made[$name]}" "${started[$name]}" "$found"
  total_runs=$((total_runs + made[$name])) total_found=$((total_found + found))
  [ "$goal" -gt 0 ] && [ "${made[$name]}" -lt "$goal" ] && short=$((short + 1))
done
printf '%-20s %15d %6s %9d\n' total "$total_runs" "" "$total_found"
[ "$goal" -gt 0 ] && echo "goal of $goal executions met by $((${#names[@]} - short)) of ${#names[@]} harnesses"
if [ "$total_found" -gt 0 ]; then
  echo "findings:"
  printf '  %s\n' "${listed[@]}"
  exit 1
fi
