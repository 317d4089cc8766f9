#!/usr/bin/env bash
# The main job: one run of the whole system on this machine. Installs the Debian packages that
# are missing, builds and installs the library, rsapw and rsakeyd into a temporary prefix, makes
# a key with `rsapw keygen`, starts rsakeyd on a Unix socket in a temporary folder with a routes
# file that points at it, encrypts a password with `rsapw encrypt --key`, decrypts it with
# `rsapw decrypt` and no key (the default key, from the key server), shows that it came back
# exact, and stops the server. Nothing is left running or behind, also when it fails or is
# interrupted. Usage: scripts/run-system.sh
# The build is kept in build/system (RSAAPI_SYSTEM_BUILD_DIR names another).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
ensure_packages "${RSAAPI_BUILD_PACKAGES[@]}"

# Bounds on the waits for the server, in tenths of a second: to start listening (and to log an
# exchange), and to stop.
start_bound=100
stop_bound=100

build=${RSAAPI_SYSTEM_BUILD_DIR:-$root/build/system}
# A short folder: a Unix socket's path has at most 107 bytes.
tmp_base=${TMPDIR:-/tmp}
if [ ${#tmp_base} -gt 40 ]; then
  tmp_base=/tmp
fi
work=$(mktemp -d "$tmp_base/rsaapi-system.XXXXXX")
prefix=$work/prefix
socket=$work/keyd.sock
server_pid=

# Stops the server, if it runs: SIGTERM, a bounded wait, then SIGKILL; always reaped. Returns
# the server's exit status (128 and the signal's number when a signal ended it).
stop_server() {
  local pid=$server_pid status=0 tenths=0
  [ -n "$pid" ] || return 0
  server_pid=
  kill -TERM "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null && [ "$tenths" -lt "$stop_bound" ]; do
    sleep 0.1
    tenths=$((tenths + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "rsakeyd did not stop within $((stop_bound / 10)) s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" || status=$?
  return "$status"
}

# Waits, at most the start bound, until the server's log holds TEXT; false when the server ended
# or the bound passed first.
await_log() {
  local tenths=0
  until grep -q "$1" "$work/rsakeyd.log"; do
    if ! kill -0 "$server_pid" 2>/dev/null || [ "$tenths" -ge "$start_bound" ]; then
      return 1
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done
}

cleanup() {
  stop_server || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== build, and install into $prefix"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRSAAPI_BUILD_TESTS=OFF \
  -DRSAAPI_BUILD_EXAMPLES=OFF -DRSAAPI_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null
rsapw=$prefix/bin/rsapw
rsakeyd=$prefix/sbin/rsakeyd

echo "== rsapw keygen --out $work/key.pem"
"$rsapw" keygen --out "$work/key.pem"

echo "== rsakeyd on unix:$socket, for uid $(id -u) only"
: >"$work/rsakeyd.log"
"$rsakeyd" --key "$work/key.pem" --listen "unix:$socket" --socket-mode 0600 \
  --allow-uid "$(id -u)" </dev/null 2>"$work/rsakeyd.log" &
server_pid=$!
if ! await_log 'listening on unix:' || [ ! -S "$socket" ]; then
  cat "$work/rsakeyd.log" >&2
  echo "rsakeyd did not start listening within $((start_bound / 10)) s" >&2
  exit 1
fi

# The routes file of this run's processes: the key server, process 3000.0, is at the socket.
printf '3000.0 unix:%s timeout=5\n' "$socket" >"$work/routes"
export RSAAPI_ROUTES=$work/routes
echo "   routes: $(cat "$RSAAPI_ROUTES")"

password='Pa55 wörd: any bytes, any length'
echo "== rsapw encrypt --key $work/key.pem"
printf '%s\n' "$password" | "$rsapw" encrypt --key "$work/key.pem" >"$work/password.txt"
text=$(cat "$work/password.txt")
echo "   ciphertext text, ${#text} hexadecimal digits: ${text:0:64}..."

echo "== rsapw decrypt, with no key: the default key from rsakeyd"
"$rsapw" decrypt <"$work/password.txt" >"$work/password.bin"
if ! await_log 'key sent'; then
  cat "$work/rsakeyd.log" >&2
  echo "rsakeyd did not log the key it sent" >&2
  exit 1
fi
# Its record of the exchange, without the source location at its end.
grep 'key sent' "$work/rsakeyd.log" | sed -e 's/ ([^()]*:[0-9]*, .*)$//' -e 's/^/   rsakeyd: /'
if ! printf '%s' "$password" | cmp -s - "$work/password.bin"; then
  echo "the password did not come back exact" >&2
  exit 1
fi
echo "   the password came back exact: $(cat "$work/password.bin")"

echo "== stop rsakeyd"
status=0
stop_server || status=$?
if [ "$status" -ne 0 ]; then
  cat "$work/rsakeyd.log" >&2
  echo "rsakeyd ended with status $status" >&2
  exit 1
fi
if [ -e "$socket" ]; then
  echo "rsakeyd left its socket file behind" >&2
  exit 1
fi
echo "   stopped, its socket removed"
