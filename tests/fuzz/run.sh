#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60) from its
# seed corpus in tests/fuzz/corpus/<target>/, FUZZ_JOBS of them at a time (default 2). Fails
# when a target finds a crash, a leak or a broken invariant; the input that did it is kept in
# the build folder (fuzz-runs/<target>/) and named in the output.
#
#   tests/fuzz/run.sh               all targets
#   tests/fuzz/run.sh fuzz_key_decoder fuzz_port_config
#
# Missing Debian packages are installed when run as root; otherwise the one apt-get line that
# installs them is printed.
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-2}
packages=(clang-14 libclang-rt-14-dev cmake make gettext)

source tools/ensure_packages.sh
ensure_packages "${packages[@]}"

# The configuration's expected warnings (texts left in UTF-8 under clang) are shown only when
# it fails.
mkdir -p "$build_dir"
if ! CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -DSERIAL_TOOLS_FUZZ=ON \
  -DSERIAL_TOOLS_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build_dir/configure.log" 2>&1; then
  cat "$build_dir/configure.log" >&2
  exit 1
fi
cmake --build "$build_dir" --target fuzz_targets -j "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for seeds in tests/fuzz/corpus/*/; do
    targets+=("$(basename "$seeds")")
  done
fi

# One target: a fresh working corpus (new inputs go there, the seeds stay as they are), the
# output in its log, a crashing input beside it.
run_target() {
  local target=$1
  local binary=$build_dir/tests/fuzz/$target
  local work=$build_dir/fuzz-runs/$target
  rm -rf "$work"
  mkdir -p "$work/corpus"
  if [[ ! -x $binary ]]; then
    echo "$target: not built" >"$work/log"
    return 1
  fi
  "$binary" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/corpus" "tests/fuzz/corpus/$target" >"$work/log" 2>&1
}

failed=()
report() {
  local target=$1 status=$2
  local log=$build_dir/fuzz-runs/$target/log
  if ((status == 0)); then
    echo "PASS $target ($(grep -m1 -o 'Done [0-9]* runs' "$log" || echo 'no run count'))"
    return
  fi
  failed+=("$target")
  echo "FAIL $target (status $status), log: $log"
  grep -E 'invariant violated|ERROR: |SUMMARY: |Test unit written to' "$log" | head -n 8 | sed 's/^/    /'
}

# FUZZ_JOBS targets at a time; each result is reported as it comes.
declare -A running=()
for target in "${targets[@]}"; do
  while ((${#running[@]} >= jobs)); do
    wait -n -p done_pid && status=0 || status=$?
    report "${running[$done_pid]}" "$status"
    unset "running[$done_pid]"
  done
  run_target "$target" &
  running[$!]=$target
done
while ((${#running[@]} > 0)); do
  wait -n -p done_pid && status=0 || status=$?
  report "${running[$done_pid]}" "$status"
  unset "running[$done_pid]"
done

if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed: ${#targets[@]} targets, ${seconds} s each"
