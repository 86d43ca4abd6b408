#!/usr/bin/env bash
# Runs every test: the host unit tests and the boot tests under QEMU.
set -euo pipefail
source "$(dirname "$0")/common.sh"
ensure_packages
fetch_deps
configure_and_build
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" "$@"
