#!/usr/bin/env bash
# The README's main job, scripts/run-system.sh, run as a user runs it: it must end with the
# password back exact, served by rsakeyd, and leave nothing running and nothing behind; and so
# it must when it is stopped by SIGTERM while its server runs. Its temporary folders go into a
# scratch folder of this check's, where what is left can be seen.
# Usage: run_system_check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
root=$1
export RSAAPI_SYSTEM_BUILD_DIR=$2
scratch=$(mktemp -d /tmp/rsaapi-run-system-XXXXXX)
export TMPDIR=$scratch
trap 'rm -rf "$scratch" "$scratch.log"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Fails when a process runs a program from the scratch folder, or a file is left in it.
check_nothing_left() {
  local exe left
  for exe in /proc/[0-9]*/exe; do
    left=$(readlink "$exe" 2>/dev/null) || continue
    [[ $left != "$scratch"/* ]] || fail "$1: still running: $left (${exe%/exe})"
  done
  left=$(find "$scratch" -mindepth 1 | head -n 5)
  [ -z "$left" ] || fail "$1: left behind: $left"
}

echo "-- a whole run"
output=$(bash "$root/scripts/run-system.sh" 2>&1) || { echo "$output"; fail "the run failed"; }
echo "$output"
[[ $output == *"the password came back exact"* ]] || fail "no exact round trip"
[[ $output == *"key sent"* ]] || fail "rsakeyd sent no key"
check_nothing_left "after the run"

echo "-- stopped by SIGTERM once its server listens"
# With job control the run gets SIGTERM's and SIGINT's defaults, as from a terminal.
set -m
bash "$root/scripts/run-system.sh" >"$scratch.log" 2>&1 &
run=$!
set +m
# Looked for often, as the run is over soon after its server listens; at most a minute.
for ((step = 0; step < 6000; step++)); do
  ! compgen -G "$scratch/rsaapi-system.*/keyd.sock" >/dev/null || break
  kill -0 "$run" 2>/dev/null || break
  sleep 0.01
done
kill -TERM "$run" 2>/dev/null || true
status=0
wait "$run" || status=$?
cat "$scratch.log"
rm -f "$scratch.log"
# 143: stopped by the signal; 0: it was done before the signal came.
[ "$status" -eq 143 ] || [ "$status" -eq 0 ] || fail "the stopped run ended with status $status"
echo "status $status"
check_nothing_left "after SIGTERM"
