#!/usr/bin/env bash
# The include rules (cmake/include_rules.cmake) hold for the tree, and catch what they are for:
# on a small tree of their own, a relative include anywhere and a bare one outside tests/ fail
# with their file named; a bare include of a test's helper beside it passes.
#
# usage: include_rules_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
rules=$source_dir/cmake/include_rules.cmake
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

check() {  # check WHAT EXPECTED(pass|fail) [TEXT the output must hold]
  local what=$1 expected=$2 text=${3:-} output status
  output=$(cmake -DROOT="$work/tree" -P "$rules" 2>&1)
  status=$?
  if [[ $expected == pass && $status -ne 0 ]] || [[ $expected == fail && $status -eq 0 ]]; then
    echo "FAILED: $what: expected to $expected, got status $status"; echo "$output"; failed=1
  elif [[ -n $text && $output != *"$text"* ]]; then
    echo "FAILED: $what: the output does not name $text"; echo "$output"; failed=1
  fi
}

plant() {  # plant FILE LINE: a tree with one source holding LINE
  rm -rf "$work/tree"
  mkdir -p "$work/tree/prog" "$work/tree/tests/prog" "$work/tree/build"
  touch "$work/tree/prog/CMakeLists.txt" "$work/tree/tests/CMakeLists.txt"
  printf '#include "platform/posix/fd.h"\n#include <vector>\n' >"$work/tree/prog/main.cpp"
  mkdir -p "$(dirname "$work/tree/$1")"
  printf '%s\n' "$2" >>"$work/tree/$1"
}

output=$(cmake -DROOT="$source_dir" -P "$rules" 2>&1) || { echo "FAILED: the tree:"; echo "$output"; failed=1; }

plant prog/main.cpp '// nothing else'
check "a tree that names its headers by path" pass
plant prog/main.cpp '#include "../platform/posix/fd.h"'
check "a relative include in a program" fail "prog/main.cpp: a relative include"
plant tests/prog/main_test.cpp '#  include "./helper.h"'
check "a relative include in a test" fail "tests/prog/main_test.cpp: a relative include"
plant prog/main.cpp '#include "fd.h"'
check "a bare include in a program" fail "prog/main.cpp: a bare include"
plant tests/prog/main_test.cpp '#include "helper.h"'
check "a test's helper beside it" pass
plant build/generated.h '#include "../x.h"'
check "a build folder, which has no CMakeLists.txt" pass

((failed)) && exit 1
echo "ok: the tree keeps the include rules, and each planted offence is caught"
