#!/usr/bin/env bash
# Builds the programs and the bare per-byte writer and reader if needed and runs the benchmarks
# over pseudo-terminal pairs, with tio and picocom measured alongside where they are installed,
# and the counts per byte under valgrind (callgrind) and strace where those are. A BUILD_DIR
# not configured yet is configured as Release, the build that users install; one that is, is
# used as it is.
# Usage: bench/run.sh [BUILD_DIR] [bench.py options: --rounds N, --machine quiet,busy,
#        --phases LIST, --smoke, --keep DIR (the profiles, traces and captures kept in DIR)]
# Run as root, it installs what it lacks; otherwise it says how and goes on without the
# references and the counting tools. No real serial port is touched: every COMn is set to a
# pseudo-terminal or none.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build
if [[ $# -gt 0 && $1 != -* ]]; then
  build_dir=$1
  shift
fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing_of() {
  local package
  for package in "$@"; do
    installed "$package" || echo "$package"
  done
}

install_packages() {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

mapfile -t needed < <(missing_of g++ cmake make gettext python3)
mapfile -t others < <(missing_of tio picocom valgrind strace)
if [[ $(id -u) -eq 0 ]] && ((${#needed[@]} + ${#others[@]})); then
  install_packages "${needed[@]}" "${others[@]}"
elif ((${#needed[@]})); then
  echo "Missing packages; install them with:" >&2
  echo "  sudo apt-get install -y ${needed[*]}" >&2
  exit 1
elif ((${#others[@]})); then
  echo "bench: without ${others[*]} (for the references and the counts: sudo apt-get install -y ${others[*]})" >&2
fi

if [[ ! -f $build_dir/CMakeCache.txt ]]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DSERIAL_TOOLS_TESTS=OFF >/dev/null
fi
cmake --build "$build_dir" -j "$(nproc)" --target tolvex merlak vantel bare_writer bare_reader \
  >/dev/null

comparisons=()
for program in tio picocom; do
  if path=$(command -v "$program"); then
    comparisons+=("--$program" "$path")
  fi
done

exec python3 bench/bench.py \
  --tolvex "$build_dir/tolvex/tolvex" \
  --merlak "$build_dir/merlak/merlak" \
  --vantel "$build_dir/vantel/vantel" \
  --bare-writer "$build_dir/bench/bare_writer" \
  --bare-reader "$build_dir/bench/bare_reader" \
  "${comparisons[@]}" "$@"
