#!/usr/bin/env bash
# Builds the demo unified image, boots it in QEMU and prints what the kernel received.
#
#   scripts/demo.sh                      the probe kernel's road
#   scripts/demo.sh --kernel FILE [--initrd FILE] [--cmdline TEXT] [--timeout SECONDS] [--acpi]
#                   [--pack] [--alloc-size N] [--code-size N]
#                                        a kernel of your own, as it is when it is an EFI
#                                        application, else packed into tovak, booted with its
#                                        serial console shown as it runs
#   scripts/demo.sh --help               the options a user gives (demo.py's own --build,
#                                        --source and --check-only come from this script)
set -euo pipefail
source "$(dirname "$0")/common.sh"
DEMO=(python3 "$ROOT/tests/boot/demo.py" --build "$BUILD" --source "$ROOT")
command -v python3 >/dev/null || ensure_packages
asks_for_help "$@" && exec "${DEMO[@]}" --help
# The options and every input file are checked before the packages, the sources and the
# build, which take long the first time.
"${DEMO[@]}" --check-only "$@"
ensure_packages
fetch_deps_and_build
exec "${DEMO[@]}" "$@"
