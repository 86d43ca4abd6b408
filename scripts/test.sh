#!/usr/bin/env bash
# Runs every test: the host unit tests and the boot tests under QEMU. Arguments go to ctest.
set -euo pipefail
source "$(dirname "$0")/common.sh"
if asks_for_help "$@"; then
  cat <<'USAGE'
usage: scripts/test.sh [CTEST ARGUMENTS]

Installs the packages the build needs when they are missing, fetches the dependency sources
once, configures and builds into build/ (one run at a time: another run waits for it), then
runs every test with ctest: the host unit tests and the boot tests under QEMU.
The arguments go to ctest, for example:
  -L unit        only the host unit tests (and the bounded fuzz runs)
  -L boot        only the boot tests
  -R NAME        only the tests whose name matches NAME
(`ctest --help` lists them all.)
USAGE
  exit 0
fi
ensure_packages
fetch_deps_and_build
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" "$@"
