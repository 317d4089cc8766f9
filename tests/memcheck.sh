#!/usr/bin/env bash
# The launcher of the tests of the label memcheck: with RSAAPI_MEMCHECK=1 (the valgrind test
# preset, scripts/valgrind.sh) it runs the test program under valgrind memcheck, where any error,
# and any leak of any kind not named in valgrind.supp, fails it with exit code 99; otherwise it
# runs the program as it is.
# The allocation-failure and key-message programs bring their own operator new, which valgrind
# must leave in place. The allocation-failure program ends the child it forks for each case with
# _Exit, which leaves the parent's objects reachable, so there only lost blocks count.
set -euo pipefail
if [ "${RSAAPI_MEMCHECK:-}" != 1 ]; then
  exec "$@"
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
program=$1
options=(--errors-for-leak-kinds=all)
case "$(basename "$program")" in
  alloc_failure_test)
    options=(--errors-for-leak-kinds=definite,indirect,possible
             --soname-synonyms=somalloc=nouserintercepts) ;;
  channel_messages_test)
    # Brings its own operator new too, which notes the largest allocation.
    options+=(--soname-synonyms=somalloc=nouserintercepts) ;;
esac
# Without --track-origins, which finds nothing more and makes every run far slower: to see where
# an uninitialised value comes from, run the test again with VALGRIND_OPTS=--track-origins=yes.
exec valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
  --suppressions="$here/valgrind.supp" "${options[@]}" "$@"
