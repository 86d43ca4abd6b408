#!/usr/bin/env bash
# Builds the demo unified image, boots it in QEMU and prints what the kernel received.
#
#   scripts/demo.sh                      the probe kernel's road
#   scripts/demo.sh --kernel FILE [--initrd FILE] [--cmdline TEXT] [--timeout SECONDS]
#                                        a kernel of your own, packed into tovak and booted
#                                        with its serial console shown as it runs
set -euo pipefail
source "$(dirname "$0")/common.sh"
ensure_packages
fetch_deps
configure_and_build
exec python3 "$ROOT/tests/boot/demo.py" --build "$BUILD" --source "$ROOT" "$@"
