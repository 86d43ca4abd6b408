#!/bin/sh
# Runs one harness over its seed corpus and the inputs that once found a fault
# (tests/fuzz/regressions/<harness>, when there are any), for a number of inputs or a time:
#   run-fuzzer.sh <harness source> <binary> <seed dir> <regression dir> <work dir> <runs>
#                 <seconds> [libFuzzer options...]
# The longest input is the harness's own: the "// -max_len=<bytes>" line of its source.
# New inputs and any crashing input go to the work directory, never into the seeds. The
# work directory starts empty, unless FUZZ_KEEP_WORK=1: then runs one after another grow
# one corpus there. The random seed is fixed, so that every run mutates the corpus alike (an
# option behind may change it).
set -eu
source=$1 binary=$2 seeds=$3 regressions=$4 work=$5 runs=$6 seconds=$7
shift 7
max_len=$(sed -n 's|^// -max_len=\([0-9][0-9]*\).*|\1|p' "$source" | head -n 1)
if [ -z "$max_len" ]; then
  echo "$source has no \"// -max_len=<bytes>\" line for its longest input" >&2
  exit 2
fi
[ "${FUZZ_KEEP_WORK:-0}" = 1 ] || rm -rf "$work"
mkdir -p "$work/corpus"
set -- "$@" "$work/corpus" "$seeds"
[ -d "$regressions" ] && set -- "$@" "$regressions"
exec "$binary" -seed=1 -runs="$runs" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
  -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/" "$@"
