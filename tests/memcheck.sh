#!/usr/bin/env bash
# Runs a test program under valgrind memcheck (the launcher of scripts/valgrind.sh): any error,
# and any leak of any kind not named in valgrind.supp, fails it with exit code 99.
# The allocation-failure and key-message programs bring their own operator new, which valgrind
# must leave in place. The allocation-failure program ends the child it forks for each case with
# _Exit, which leaves the parent's objects reachable, so there only lost blocks count.
set -euo pipefail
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
exec valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
  --track-origins=yes --suppressions="$here/valgrind.supp" "${options[@]}" "$@"
