# Shared by the README's commands: package installation, dependency sources, the build.
# Sourced, not run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${MIRVANE_BUILD:-$ROOT/build}"

# Whether any argument asks for help: each command answers it at once, before any build.
asks_for_help() {
  local arg
  for arg in "$@"; do
    case "$arg" in -h | --help) return 0 ;; esac
  done
  return 1
}

# Debian packages the build, the tests and the demo need.
PACKAGES=(
  cmake ninja-build clang-14 lld-14 llvm-14 g++ libgtest-dev googletest
  qemu-system-arm qemu-efi-aarch64 swtpm swtpm-tools
  mtools dosfstools fdisk gdisk sbsigntool zstd openssl python3 dpkg-dev xz-utils cpio xorriso
  libclang-rt-14-dev
)

ensure_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  # Another run (of this clone or another) may be installing at the same moment: wait for
  # the package lock rather than fail on it.
  local wait=(-o DPkg::Lock::Timeout=600)
  $sudo apt-get "${wait[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get "${wait[@]}" install -y -qq "${missing[@]}" >/dev/null
}

# Source packages of the two dependencies, fetched with a private apt configuration under
# the build directory (the machine's own apt setup is left alone), unpacked once.
fetch_deps() {
  local deps="$BUILD/deps"
  if [ -f "$deps/.done" ]; then return 0; fi
  local apt="$deps/apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/etc/sources.list.d" \
           "$apt/etc/preferences.d" "$deps/src"
  # deb-src entries for the two releases, on the archives this machine's apt already uses.
  : > "$apt/etc/sources.list"
  python3 "$ROOT/scripts/apt_sources.py" bookworm trixie > "$apt/etc/sources.list.d/deps.sources.new" || {
    echo "cannot fetch the zstd and device-tree-compiler sources without an apt source" >&2
    return 1
  }
  mv "$apt/etc/sources.list.d/deps.sources.new" "$apt/etc/sources.list.d/deps.sources"
  local opts=(-o "Dir::Etc::sourcelist=$apt/etc/sources.list" -o "Dir::Etc::sourceparts=$apt/etc/sources.list.d"
              -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
              -o "Dir::Etc::preferencesparts=$apt/etc/preferences.d" -o "APT::Sandbox::User=root")
  apt-get "${opts[@]}" update -qq
  (cd "$deps/src" && apt-get "${opts[@]}" source --download-only --tar-only -qq libzstd device-tree-compiler) \
    || true  # a missing .dsc of the newer release does not matter: only the upstream tarball is used
  local zstd_tar dtc_tar
  zstd_tar=$(ls "$deps/src"/libzstd_*.orig.tar.* 2>/dev/null | sort -V | tail -1)
  dtc_tar=$(ls "$deps/src"/device-tree-compiler_*.orig.tar.* 2>/dev/null | sort -V | tail -1)
  if [ -z "$zstd_tar" ] || [ -z "$dtc_tar" ]; then
    echo "could not fetch the zstd and device-tree-compiler sources" >&2
    return 1
  fi
  rm -rf "$deps/zstd" "$deps/dtc"
  mkdir -p "$deps/zstd" "$deps/dtc"
  tar -xf "$zstd_tar" -C "$deps/zstd" --strip-components=1
  tar -xf "$dtc_tar" -C "$deps/dtc" --strip-components=1
  touch "$deps/.done"
}

configure_and_build() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVANE_DEPS_DIR="$BUILD/deps" >/dev/null
  cmake --build "$BUILD" -j "$(nproc)"
}

# Runs the command given with the build directory locked (flock on a file in it, made
# first when the directory is new), so that two runs in one clone never write the build
# directory at once: the second waits, saying so, and goes on once the first is done.
# The lock is released when the command returns, or when the script ends on its failure.
with_build_lock() {
  local fd
  mkdir -p "$BUILD"
  exec {fd}>>"$BUILD/.build-lock"
  if ! flock --nonblock "$fd"; then
    echo "waiting for another run's build in $BUILD to finish"
    flock "$fd"
  fi
  "$@"
  exec {fd}>&-
}

# The dependency sources and the build, one run at a time.
fetch_deps_and_build() {
  with_build_lock fetch_deps
  with_build_lock configure_and_build
}
