#!/usr/bin/env bash
# Builds the demo unified image, boots it in QEMU and prints what the kernel received.
set -euo pipefail
source "$(dirname "$0")/common.sh"
ensure_packages
fetch_deps
configure_and_build
exec python3 "$ROOT/tests/boot/demo.py" --build "$BUILD" --source "$ROOT"
