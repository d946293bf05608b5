#!/usr/bin/env bash
# Every test's name reads on one line: at most 110 characters, and no parameterised case named
# by the printed bytes of its parameter ("88-byte object <...>", "GetParam() = ...").
#
# usage: test_names_test.sh BUILD_DIR
set -uo pipefail
names=$(ctest --test-dir "$1" -N | sed -n 's/^ *Test *#[0-9]*: //p')
count=$(wc -l <<<"$names")
bad=$(grep -E '.{111,}|byte object|GetParam' <<<"$names")
if ((count < 100)); then
  echo "FAILED: only $count tests listed"
  exit 1
fi
if [[ -n $bad ]]; then
  echo "FAILED: names too long to read on one line:"
  cut -c1-200 <<<"$bad"
  exit 1
fi
echo "ok: $count test names, each of at most 110 characters"
