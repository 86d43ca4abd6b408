#!/usr/bin/env bash
# Builds what the benchmarks need and runs them all (bench/run.py), printing one table.
# Arguments go to the runner: --only <name>[,<name>], --quick, --rounds N.
set -euo pipefail
source "$(dirname "$0")/common.sh"
if asks_for_help "$@"; then
  names=$(cd "$ROOT/bench" && ls bench_*.py | sed 's/^bench_//; s/\.py$//' | paste -sd, -)
  cat <<USAGE
usage: scripts/bench.sh [--only NAME[,NAME...]] [--quick] [--rounds N]

Installs the packages the build needs when they are missing, fetches the dependency sources
once, configures and builds into build/ (one run at a time: another run waits for it), then
runs the benchmarks and prints one table of figures and ratios. They report and never fail.
  --only NAMES   only these benchmarks, of: $names
  --quick        small payloads and one round
  --rounds N     rounds of each measurement (default: each benchmark's own)
USAGE
  exit 0
fi
# The arguments are checked before the packages and the build, which take long the first time.
export MIRVANE_BENCH_PROG="scripts/bench.sh"
export MIRVANE_BENCH_USAGE="scripts/bench.sh [--only NAME[,NAME...]] [--quick] [--rounds N]"
python3 "$ROOT/bench/run.py" --check-only "$@"
ensure_packages
fetch_deps_and_build
exec python3 "$ROOT/bench/run.py" --build "$BUILD" --source "$ROOT" "$@"
