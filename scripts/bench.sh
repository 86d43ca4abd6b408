#!/usr/bin/env bash
# Builds what the benchmarks need and runs them all (bench/run.py), printing one table.
# Arguments go to the runner: --only <name>[,<name>], --quick, --rounds N.
set -euo pipefail
source "$(dirname "$0")/common.sh"
ensure_packages
fetch_deps
configure_and_build
exec python3 "$ROOT/bench/run.py" --build "$BUILD" --source "$ROOT" "$@"
