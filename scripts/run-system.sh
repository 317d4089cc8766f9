#!/usr/bin/env bash
# The main job: one run of the whole system on this machine. Installs the Debian packages that
# are missing, builds the library, rsapw and rsakeyd outside the source tree (showing the build's
# progress) and installs them into a temporary prefix, makes a key with `rsapw keygen` and TLS
# certificates with the openssl tool, starts rsakeyd on a Unix socket in a temporary folder and
# for TLS on a port of 127.0.0.1, and runs one round trip each way the default key travels:
# encrypts a password with `rsapw encrypt --key`, decrypts it with `rsapw decrypt` and no key
# (the default key, from the key server, first over the Unix socket, then over TLS), shows the
# server's record of each key it sent and that the password came back exact, and stops the
# server. The password never goes to the disk: it passes through shell variables and pipes.
# Nothing is left running or behind, also when it fails or is interrupted.
# Usage: scripts/run-system.sh
# The build is kept, and reused, in ${XDG_CACHE_HOME:-$HOME/.cache}/rsaapi/system-build/, a
# folder for each checkout (RSAAPI_SYSTEM_BUILD_DIR names another).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
# The openssl tool makes the TLS certificates.
ensure_packages "${RSAAPI_BUILD_PACKAGES[@]}" openssl

# Bounds on the waits for the server, in tenths of a second: to start listening (and to log an
# exchange), and to stop.
start_bound=100
stop_bound=100

# A short folder: a Unix socket's path has at most 107 bytes.
tmp_base=${TMPDIR:-/tmp}
if [ ${#tmp_base} -gt 40 ]; then
  tmp_base=/tmp
fi
work=$(mktemp -d "$tmp_base/rsaapi-system.XXXXXX")
prefix=$work/prefix
socket=$work/keyd.sock
tls=$work/tls
server_pid=

# The build: a cache folder of this checkout's, named by its path, so that several checkouts do
# not share one; a temporary one when there is no home to keep a cache in.
cache=${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}}
if [ -n "${RSAAPI_SYSTEM_BUILD_DIR:-}" ]; then
  build=$RSAAPI_SYSTEM_BUILD_DIR
elif [ -n "$cache" ]; then
  build=$cache/rsaapi/system-build/$(basename "$root")-$(printf '%s' "$root" | sha256sum | cut -c1-12)
else
  build=$work/build
fi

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

# The server's record of the key it sent in the exchange matching PATTERN, without the source
# location at its end; ends the run when there is none within the start bound.
show_key_sent() {
  if ! await_log "$1.*key sent"; then
    cat "$work/rsakeyd.log" >&2
    echo "rsakeyd did not log the key it sent" >&2
    exit 1
  fi
  grep "$1.*key sent" "$work/rsakeyd.log" | sed -e 's/ ([^()]*:[0-9]*, .*)$//' -e 's/^/   rsakeyd: /'
}

# One round trip with the routes in ROUTES_FILE: encrypts the password with the key file,
# decrypts it with no key, so that the library asks the key server for its default key, and
# checks that it came back exact. The password and the texts stay in variables and pipes.
round_trip() {
  export RSAAPI_ROUTES=$1
  echo "   routes: $(cat "$RSAAPI_ROUTES")"
  local text back
  echo "== rsapw encrypt --key $work/key.pem"
  text=$(printf '%s\n' "$password" | "$rsapw" encrypt --key "$work/key.pem")
  echo "   ciphertext text, ${#text} hexadecimal digits: ${text:0:64}..."
  echo "== rsapw decrypt, with no key: the default key from rsakeyd, $2"
  # The x keeps whatever the password ends with from the shell's trimming.
  if ! back=$(printf '%s\n' "$text" | "$rsapw" decrypt && printf x); then
    echo "rsapw decrypt failed" >&2
    exit 1
  fi
  back=${back%x}
  show_key_sent "$3"
  if [ "$back" != "$password" ]; then
    echo "the password did not come back exact" >&2
    exit 1
  fi
  echo "   the password came back exact: $back"
}

echo "== configure the build in $build"
mkdir -p "$build"
if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRSAAPI_BUILD_TESTS=OFF \
    -DRSAAPI_BUILD_EXAMPLES=OFF -DRSAAPI_BUILD_BENCHMARKS=OFF >"$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  echo "cmake could not configure the build" >&2
  exit 1
fi
echo "== build the library, rsapw and rsakeyd (cmake --build; the first build takes longest)"
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
echo "== install into $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
rsapw=$prefix/bin/rsapw
rsakeyd=$prefix/sbin/rsakeyd

echo "== rsapw keygen --out $work/key.pem"
"$rsapw" keygen --out "$work/key.pem"

echo "== TLS certificates in $tls: an authority, the server's for 127.0.0.1, a client's"
mkdir -m 700 "$tls"
# The tests' recipe (tests/support/tls_files.sh), which says what the tool said when it fails.
tls_files=$root/tests/support/tls_files.sh
bash "$tls_files" authority "$tls" ca "/O=rsaapi demo/CN=rsaapi demo authority"
bash "$tls_files" leaf "$tls" server ca "/O=rsaapi demo/CN=127.0.0.1" server
bash "$tls_files" leaf "$tls" client ca "/O=rsaapi demo/CN=rsaapi-demo-client" client

echo "== rsakeyd on unix:$socket (uid $(id -u) only) and tls:127.0.0.1 (CN=rsaapi-demo-client only)"
: >"$work/rsakeyd.log"
# Port 0: the system chooses a free one, and the server's start record names it.
"$rsakeyd" --key "$work/key.pem" --listen "unix:$socket" --socket-mode 0600 \
  --allow-uid "$(id -u)" --listen tls:127.0.0.1:0 --tls-cert "$tls/server.pem" \
  --tls-key "$tls/server.key" --tls-ca "$tls/ca.pem" --allow-subject CN=rsaapi-demo-client \
  </dev/null 2>"$work/rsakeyd.log" &
server_pid=$!
if ! await_log 'listening on unix:' || [ ! -S "$socket" ]; then
  cat "$work/rsakeyd.log" >&2
  echo "rsakeyd did not start listening within $((start_bound / 10)) s" >&2
  exit 1
fi
port=$(grep -o 'tls:127\.0\.0\.1:[0-9]*' "$work/rsakeyd.log" | head -n 1 | cut -d: -f3)
if [ -z "$port" ] || [ "$port" -eq 0 ]; then
  cat "$work/rsakeyd.log" >&2
  echo "rsakeyd's start record names no TLS port" >&2
  exit 1
fi
echo "   listening on unix:$socket and tls:127.0.0.1:$port"

password='Pa55 wörd: any bytes, any length'

echo "== the default key over the Unix socket"
# The routes file of this run's processes: the key server, process 3000.0, is at the socket.
printf '3000.0 unix:%s timeout=5\n' "$socket" >"$work/routes.unix"
round_trip "$work/routes.unix" "over unix:$socket" 'peer uid '

echo "== the default key over TLS"
# The same key server, reached over TCP and TLS with the client's certificate.
printf '3000.0 tls:127.0.0.1:%s ca=%s cert=%s key=%s timeout=5\n' "$port" "$tls/ca.pem" \
  "$tls/client.pem" "$tls/client.key" >"$work/routes.tls"
round_trip "$work/routes.tls" "over tls:127.0.0.1:$port" 'peer 127\.0\.0\.1:'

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
