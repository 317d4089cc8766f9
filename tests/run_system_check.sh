#!/usr/bin/env bash
# The README's main job, scripts/run-system.sh, run as a user runs it: it must end with the
# password back exact, served by rsakeyd over the Unix socket and over TLS, build in its cache
# folder and not in the source tree, never write the password to a file, and leave nothing
# running and nothing behind; and so it must when it is stopped by SIGTERM while its server
# runs, ending with the status it gives for that (143). Its temporary folders go into a scratch
# folder of this check's, where what is left can be seen; its cache folder is BUILD_DIR. Every
# wait is bounded, and what the check started is ended when it ends.
# Usage: run_system_check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
root=$1
export XDG_CACHE_HOME=$2
unset RSAAPI_SYSTEM_BUILD_DIR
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
  rm -rf "$scratch" "$scratch.log" "$scratch.stamp" "$scratch.trace" "$hold"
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
mkdir -p "$XDG_CACHE_HOME"
touch "$scratch.stamp"
output=$(bash "$root/scripts/run-system.sh" 2>&1) || { echo "$output"; fail "the run failed"; }
echo "$output"
exact=$(grep -c '^   the password came back exact: ' <<<"$output") || true
[ "$exact" -eq 2 ] || fail "$exact exact round trips, not one over the Unix socket and one over TLS"
grep -q '^   rsakeyd: .* peer uid .*, key sent$' <<<"$output" || fail "rsakeyd sent no key over the Unix socket"
grep -q '^   rsakeyd: .* peer 127\.0\.0\.1:[0-9]* subject .*, key sent$' <<<"$output" ||
  fail "rsakeyd sent no key over TLS"
check_nothing_left "after the run"
# The build is in the cache folder, and no build was configured in the source tree.
compgen -G "$XDG_CACHE_HOME/rsaapi/system-build/*/CMakeCache.txt" >/dev/null ||
  fail "no build in the cache folder $XDG_CACHE_HOME/rsaapi/system-build"
in_tree=$(find "$root" -path "$XDG_CACHE_HOME" -prune -o -name CMakeCache.txt -newer "$scratch.stamp" -print)
[ -z "$in_tree" ] || fail "the run configured a build in the source tree: $in_tree"
rm -f "$scratch.stamp"

echo "-- the password goes to no file"
# Every write of the run and its processes, bytes in hexadecimal, with the file each went to.
hex() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n' | sed 's/../\\x&/g'; }
traced=$(strace -f --seccomp-bpf -y -xx -qq -s 4096 -e trace=write,writev,pwrite64,pwritev,pwritev2 \
  -e signal=none -o "$scratch.trace" bash "$root/scripts/run-system.sh" 2>&1) ||
  { echo "$traced"; fail "the traced run failed"; }
password=$(sed -n 's/^   the password came back exact: //p' <<<"$traced" | head -n 1)
[ -n "$password" ] || fail "the traced run shows no password"
writes=$(grep -F "$(hex "$password")" "$scratch.trace") || true
# The check sees the password where it does go: through pipes.
grep -qF "<$(hex pipe:)" <<<"$writes" || fail "the trace shows no write of the password to a pipe"
to_files=$(grep -E '^[0-9]+ +[a-z0-9]+\([0-9]+<\\x2f' <<<"$writes" | grep -vF "<$(hex /dev/)") || true
if [ -n "$to_files" ]; then
  file=$(head -n 1 <<<"$to_files" | sed -E 's/^[0-9]+ +[a-z0-9]+\([0-9]+<([^>]*)>.*/\1/')
  fail "the password was written to the file $(printf '%b' "$file")"
fi
rm -f "$scratch.trace"
check_nothing_left "after the traced run"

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
