#!/usr/bin/env bash
# Every text the code marks for translation, with tr() or N_() (xgettext), is translated in
# each po/*.po, and no catalogue keeps a text the code no longer has; msgfmt takes each one
# with its checks (format strings, header) and finds nothing fuzzy or untranslated.
#
# usage: po_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mapfile -t sources < <(cd "$source_dir" &&
  find platform common tolvex terminal merlak vantel -name '*.cpp' -o -name '*.h' | sort)
(cd "$source_dir" && xgettext --from-code=UTF-8 --language=C++ --keyword=tr --keyword=N_ \
  --no-location -o "$work/messages.pot" "${sources[@]}") || exit 1

passes=0 failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}" >"$work/out" 2>&1; then
    echo "ok: $1"; passes=$((passes + 1))
  else
    echo "FAILED: $1"; cat "$work/out"; failures=$((failures + 1))
  fi
}
complete() { ! grep -qE 'fuzzy|untranslated' <(msgfmt --check --statistics -o /dev/null "$1" 2>&1); }

check "the code marks texts for translation" grep -q '^msgid "line back"' "$work/messages.pot"
for catalogue in "$source_dir"/po/*.po; do
  language=$(basename "$catalogue" .po)
  check "$language: every marked text is in the catalogue" \
    msgcmp --use-untranslated "$catalogue" "$work/messages.pot"
  check "$language: the catalogue has no text the code lacks" \
    msgcmp --use-untranslated "$work/messages.pot" "$catalogue"
  check "$language: nothing fuzzy or untranslated, formats checked" complete "$catalogue"
done
echo "$passes passed, $failures failed"
((failures == 0))
