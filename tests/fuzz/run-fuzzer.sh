#!/bin/sh
# Runs one harness for a bounded number of inputs over its seed corpus and the inputs
# that once found a fault (tests/fuzz/regressions/<harness>, when there are any):
#   run-fuzzer.sh <binary> <seed dir> <regression dir> <work dir> <runs> <seconds>
# New inputs and any crashing input go to the work directory, never into the seeds. The
# random seed is fixed, so that every run mutates the corpus alike.
set -eu
binary=$1 seeds=$2 regressions=$3 work=$4 runs=$5 seconds=$6
rm -rf "$work"
mkdir -p "$work/corpus"
set -- "$work/corpus" "$seeds"
[ -d "$regressions" ] && set -- "$@" "$regressions"
exec "$binary" -seed=1 -runs="$runs" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$work/" "$@"
