#!/usr/bin/env bash
# Builds the tools and runs the demonstration load (./run.sh demo) or every test (./run.sh test).
# Missing Debian packages are installed when run as root, with no system service started or left
# enabled by the install (tools/ensure_packages.sh); otherwise the one apt-get line that installs
# them is printed.
set -euo pipefail
cd "$(dirname "$0")"

job=${1:-}
build_dir=${BUILD_DIR:-build}

case "$job" in
  demo) packages=(g++ cmake make) ;;
  test) packages=(g++ cmake make libgtest-dev libgmock-dev python3 ser2net socat locales qemu-system-x86 busybox-static cpio sigrok-cli) ;;
  *) echo "usage: $0 demo|test" >&2; exit 2 ;;
esac
packages+=(gettext)  # msgfmt builds the message catalogues
if [[ $job == test ]]; then
  # The package's checks: dpkg-shlibdeps (dpkg-dev) for its dependencies, lintian on it.
  packages+=(dpkg-dev lintian)
fi

source tools/ensure_packages.sh
ensure_packages "${packages[@]}"

jobs=$(nproc)
tests=OFF
[[ $job == test ]] && tests=ON
cmake -S . -B "$build_dir" -DSERIAL_TOOLS_TESTS=$tests ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" -j "$jobs"

case "$job" in
  demo) tools/demo.sh "$build_dir" ;;
  test) ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" ;;
esac
