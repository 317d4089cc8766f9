#!/usr/bin/env bash
# The README's main job, scripts/run-system.sh, run as a user runs it: it must end with the
# password back exact, served by rsakeyd over the Unix socket and over TLS, build in its cache
# folder and not in the source tree, never write the password to a file, and leave nothing
# running and nothing behind; and so it must when it is stopped by SIGTERM while its server
# runs. Its temporary folders go into a scratch folder of this check's, where what is left can
# be seen; its cache folder is BUILD_DIR.
# Usage: run_system_check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
root=$1
export XDG_CACHE_HOME=$2
unset RSAAPI_SYSTEM_BUILD_DIR
scratch=$(mktemp -d /tmp/rsaapi-run-system-XXXXXX)
export TMPDIR=$scratch
trap 'rm -rf "$scratch" "$scratch.log" "$scratch.stamp" "$scratch.trace"' EXIT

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
