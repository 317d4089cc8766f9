#!/usr/bin/env bash
# Renders each manual page as man-db does, with groff's warnings on (as lintian renders them):
# any warning fails, and so does a page without the sections every page of ours has.
# Usage: manual_pages.sh MAN PAGE...
set -euo pipefail
man=$1
shift
status=0
for page in "$@"; do
  name=$(basename "$page") failed=0
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    "$man" --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || {
    echo "FAIL: $name: man could not render it: $warnings" >&2
    status=1
    continue
  }
  if [ -n "$warnings" ]; then
    echo "FAIL: $name: groff warns:" >&2
    echo "$warnings" >&2
    failed=1
  fi
  for section in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
    grep -qE "^\.SH \"?$section\"?\$" "$page" || {
      echo "FAIL: $name: no $section section" >&2
      failed=1
    }
  done
  if [ "$failed" -eq 0 ]; then
    echo "ok: $name"
  else
    status=1
  fi
done
exit "$status"
