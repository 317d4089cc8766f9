#!/usr/bin/env bash
# The README's main job, scripts/run-system.sh, run as a user runs it: it must end with the
# password back exact, served by rsakeyd, and leave nothing running and nothing behind; and so
# it must when it is stopped by SIGTERM while its server runs, ending with the status it gives
# for that (143). Its temporary folders go into a scratch folder of this check's, where what is
# left can be seen. Every wait is bounded, and what the check started is ended when it ends.
# Usage: run_system_check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
root=$1
export RSAAPI_SYSTEM_BUILD_DIR=$2
scratch=$(mktemp -d /tmp/rsaapi-run-system-XXXXXX)
hold=$scratch.hold
run=
run_group=

# Kills what is left of the stopped run's process group (job control gives it one: the run, its
# server, the hold), and removes the check's files.
finish() {
  if [ -n "$run_group" ]; then
    kill -KILL -- "-$run_group" 2>/dev/null || true
  fi
  if [ -n "$run" ]; then
    wait "$run" 2>/dev/null || true
  fi
  rm -rf "$scratch" "$scratch.log" "$hold"
}
trap finish EXIT
export TMPDIR=$scratch

fail() { echo "FAIL: $*" >&2; exit 1; }

# await SECONDS COMMAND...: true as soon as COMMAND succeeds, false when SECONDS passed first.
await() {
  local seconds=$1 step
  shift
  for ((step = 0; step < seconds * 100; step++)); do
    ! "$@" || return 0
    sleep 0.01
  done
  "$@"
}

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

# Whether a run's rsakeyd, installed in the scratch folder, is running.
server_running() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [[ $(readlink "$exe" 2>/dev/null) != "$scratch"/*/sbin/rsakeyd ]] || return 0
  done
  return 1
}

run_ended() { ! kill -0 "$run" 2>/dev/null; }

echo "-- a whole run"
output=$(bash "$root/scripts/run-system.sh" 2>&1) || { echo "$output"; fail "the run failed"; }
echo "$output"
[[ $output == *"the password came back exact"* ]] || fail "no exact round trip"
[[ $output == *"key sent"* ]] || fail "rsakeyd sent no key"
check_nothing_left "after the run"

echo "-- stopped by SIGTERM while its server runs"
# The run is held at a known point while its server runs, so that the signal comes before its
# end: a `cat` first on its PATH holds the run's read of its routes file, which comes just after
# its server started listening, until this check's word (a minute at most). Any other use of cat
# is the real one's.
mkdir -p "$hold/bin"
mkfifo "$hold/release"
cat >"$hold/bin/cat" <<'WRAPPER'
#!/usr/bin/env bash
if [ $# -eq 1 ] && [ -n "${RSAAPI_ROUTES:-}" ] && [ "$1" = "$RSAAPI_ROUTES" ]; then
  : >"$RUN_SYSTEM_CHECK_HOLD/reached"
  read -r -t 60 _ <>"$RUN_SYSTEM_CHECK_HOLD/release" || true
fi
exec "$RUN_SYSTEM_CHECK_CAT" "$@"
WRAPPER
chmod +x "$hold/bin/cat"
# With job control the run gets SIGTERM's and SIGINT's defaults, as from a terminal.
set -m
RUN_SYSTEM_CHECK_HOLD=$hold RUN_SYSTEM_CHECK_CAT=$(command -v cat) PATH=$hold/bin:$PATH \
  bash "$root/scripts/run-system.sh" >"$scratch.log" 2>&1 &
run=$!
run_group=$run
set +m
held_or_ended() { [ -e "$hold/reached" ] || run_ended; }
await 300 held_or_ended || true
if [ ! -e "$hold/reached" ]; then
  cat "$scratch.log"
  fail "the run did not come to read its routes file within 300 s"
fi
# Its server has started: its start record is in the server's log, and it runs.
server_log=$(compgen -G "$scratch/rsaapi-system.*/rsakeyd.log") || fail "the run has no server log"
grep -q 'listening on unix:' "$server_log" || fail "no start record in the server's log"
server_running || fail "the run's server does not run"

kill -TERM "$run"
# Opened for reading and writing, the release never blocks, whether the hold still waits or not.
exec 3<>"$hold/release"
echo go >&3
exec 3>&-
await 60 run_ended || fail "the run did not end within 60 s of SIGTERM"
status=0
wait "$run" || status=$?
run=
cat "$scratch.log"
# scripts/run-system.sh ends on SIGTERM with 143 (128 and the signal's number).
[ "$status" -eq 143 ] || fail "the stopped run ended with status $status, not 143"
! grep -q 'the password came back exact' "$scratch.log" || fail "the run was done before the signal"
echo "status $status"
rm -f "$scratch.log"
check_nothing_left "after SIGTERM"
