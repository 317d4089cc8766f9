#!/usr/bin/env bash
# end_to_end.sh SETTINGS STEP: the installed DLL under Wine against rsakeyd on Linux, over TLS on
# 127.0.0.1, with the certificates of RSAAPI_TEST_TLS_DIR (ca, other_ca, server, other_host,
# client, foreign_client).
#   start   the fixture windows_keyd: a key made by rsapw, rsakeyd with it on a port the system
#           chooses ("keyd") and one with another host's certificate ("other"), both serving
#           CN=windows-client of `ca` only, and tests/windows/default_key_client built against
#           the installed DLL
#   stop    both servers stopped (SIGTERM, then SIGKILL after 10 s)
#   decrypt_from_rsapw, encrypt_for_rsapw, server_by_name, foreign_client_refused,
#   other_host_refused, stopped_server_refused: one case each, in a folder of its own
# shellcheck source=tests/windows/check_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"
servers=$check_dir/end_to_end/servers
client=$servers/default_key_client.exe
password='Windows caller: pa55 w0rd'

# The TLS files' folder as Linux sees it, from RSAAPI_TEST_TLS_DIR (Z:\..., as Windows sees it).
tls_files() {
  [ -n "${RSAAPI_TEST_TLS_DIR:-}" ] ||
    fail "end to end: RSAAPI_TEST_TLS_DIR names no folder of TLS files (scripts/windows-check.sh makes them)"
  tls=${RSAAPI_TEST_TLS_DIR#Z:}
  tls=${tls//\\//}
  [ -s "$tls/ca.pem" ] || fail "end to end: no ca.pem in $tls"
}

# start_server DIR NAME CERTIFICATE: rsakeyd with the key on a port of 127.0.0.1 that the system
# chooses; its process id in DIR/NAME.pid and its port in DIR/NAME.port once it listens (20 s at
# most, else it is stopped and the step fails).
start_server() {
  local dir=$1 name=$2 cert=$3 tenths=0 pid
  "$rsakeyd" --key "$servers/key.pem" --listen tls:127.0.0.1:0 --tls-cert "$tls/$cert.pem" \
    --tls-key "$tls/$cert.key" --tls-ca "$tls/ca.pem" \
    --allow-subject "CN=windows-client,O=rsaapi windows check" \
    </dev/null >"$dir/$name.out" 2>"$dir/$name.log" &
  pid=$!
  echo "$pid" >"$dir/$name.pid"
  until grep -q 'tls:127\.0\.0\.1:[1-9]' "$dir/$name.log"; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$tenths" -ge 200 ]; then
      cat "$dir/$name.log" >&2
      stop_server "$dir" "$name"
      fail "end to end: rsakeyd ($name) did not start listening within 20 s"
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done
  grep -o 'tls:127\.0\.0\.1:[0-9]*' "$dir/$name.log" | head -n 1 | cut -d: -f3 >"$dir/$name.port"
}

# stop_server DIR NAME: SIGTERM, at most 10 s, then SIGKILL and at most 5 s more; only while the
# process of DIR/NAME.pid is still rsakeyd.
stop_server() {
  local dir=$1 name=$2 pid tenths=0
  pid=$(cat "$dir/$name.pid" 2>/dev/null) || return 0
  rm -f "$dir/$name.pid"
  if [ "$(readlink -f "/proc/$pid/exe" 2>/dev/null)" != "$(readlink -f "$rsakeyd")" ]; then
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null && [ "$tenths" -lt 150 ]; do
    if [ "$tenths" -eq 100 ]; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "end to end: rsakeyd ($name, process $pid) did not end" >&2
    return 1
  fi
}

stop_servers() {
  local status=0
  stop_server "$servers" keyd || status=1
  stop_server "$servers" other || status=1
  return "$status"
}

# route NAME PORT CLIENT [HOST]: a routes file for the key server at HOST:PORT (127.0.0.1),
# presenting CLIENT's files; paths as Windows sees them.
route() {
  printf '3000.0 tls:%s:%s ca=%s cert=%s key=%s timeout=5\n' "${4:-127.0.0.1}" "$2" \
    "$(windows_path "$tls/ca.pem")" "$(windows_path "$tls/$3.pem")" \
    "$(windows_path "$tls/$3.key")" >"$work/routes.$1"
}

# call ROUTES ARGUMENTS...: the Windows caller under Wine with those routes; its output in
# $work/client.text (without carriage returns) and its records in $work/client.err.
call() {
  local routes=$1
  shift
  local status=0
  RSAAPI_ROUTES=$(windows_path "$work/routes.$routes") \
    on_wine "$runtime_dirs:$install_dir/bin" "$client" "$@" >"$work/client.out" \
    2>"$work/client.err" || status=$?
  tr -d '\r' <"$work/client.out" >"$work/client.text"
  return "$status"
}

case_fail() {
  cat "$work/client.err" >&2 || true
  fail "end to end: $1"
}

ciphertext() {
  printf '%s\n' "$password" | RSAAPI_ROUTES='' "$rsapw" encrypt --key "$servers/key.pem"
}

# expect_code ROUTES CODE WHAT: the call fails, and the library's record names CODE.
expect_code() {
  if call "$1" decrypt "$(ciphertext)"; then
    case_fail "$3: the call succeeded"
  fi
  grep -q "code [0-9]* ($2)" "$work/client.err" || case_fail "$3: no record of code $2"
  echo "-- $3: refused with code $2"
}

# decrypts ROUTES WHAT: the DLL decrypts a ciphertext that rsapw made.
decrypts() {
  call "$1" decrypt "$(ciphertext)" || case_fail "the DLL did not decrypt what rsapw made $2"
  [ "$(cat "$work/client.text")" = "$password" ] || case_fail "the DLL decrypted something else"
}

case $step in
  start)
    tls_files
    stop_servers || true
    rm -rf "$servers"
    mkdir -p "$servers"
    trap 'stop_servers' EXIT
    RSAAPI_ROUTES='' "$rsapw" keygen --out "$servers/key.pem" >/dev/null ||
      fail "end to end: rsapw keygen failed"
    "$cxx" -std=c++17 -I"$install_dir/include" "$source_dir/tests/windows/default_key_client.cpp" \
      -L"$install_dir/lib" -lrsaapi -o "$client" ||
      fail "end to end: the caller did not build against the installed DLL"
    start_server "$servers" keyd server
    start_server "$servers" other other_host
    trap - EXIT
    echo "-- rsakeyd on tls:127.0.0.1:$(cat "$servers/keyd.port"), and one with another host's" \
      "certificate on $(cat "$servers/other.port")"
    exit 0
    ;;
  stop)
    stop_servers
    exit 0
    ;;
esac

tls_files
work=$check_dir/end_to_end/$step
rm -rf "$work"
mkdir -p "$work"
port=$(cat "$servers/keyd.port") || fail "end to end: no rsakeyd of the fixture windows_keyd"
case $step in
  decrypt_from_rsapw)
    route good "$port" client
    decrypts good "with the default key from rsakeyd"
    tenths=0
    until grep -q 'peer 127\.0\.0\.1:[0-9]* subject .*, key sent' "$servers/keyd.log"; do
      [ "$tenths" -lt 100 ] || case_fail "rsakeyd logged no key sent over TLS within 10 s"
      sleep 0.1
      tenths=$((tenths + 1))
    done
    echo "-- the DLL decrypted, with the default key from rsakeyd, a ciphertext that rsapw made"
    ;;
  encrypt_for_rsapw)
    route good "$port" client
    call good encrypt "$password" || case_fail "the DLL did not encrypt"
    back=$(RSAAPI_ROUTES='' "$rsapw" decrypt --key "$servers/key.pem" <"$work/client.text") ||
      case_fail "rsapw did not decrypt what the DLL made"
    [ "$back" = "$password" ] || case_fail "rsapw decrypted something else"
    echo "-- rsapw decrypted a ciphertext that the DLL made with the default key"
    ;;
  server_by_name)
    # A name in the route: resolved on the library's resolver thread, through Winsock.
    route by_name "$port" client localhost
    decrypts by_name "through a route that names the server localhost"
    echo "-- the same through a route that names the server localhost"
    ;;
  foreign_client_refused)
    route foreign "$port" foreign_client
    expect_code foreign 0xffff0010 "a client certificate of another authority"
    ;;
  other_host_refused)
    route other_host "$(cat "$servers/other.port")" client
    expect_code other_host 0xffff0011 "a server certificate for another host"
    ;;
  stopped_server_refused)
    # A server of this case's own, stopped before the call.
    trap 'stop_server "$work" stopped' EXIT
    start_server "$work" stopped server
    stopped_port=$(cat "$work/stopped.port")
    stop_server "$work" stopped
    route good "$stopped_port" client
    expect_code good 0xffff0006 "a stopped server"
    ;;
  *)
    fail "usage: end_to_end.sh SETTINGS start|stop|decrypt_from_rsapw|encrypt_for_rsapw|server_by_name|foreign_client_refused|other_host_refused|stopped_server_refused"
    ;;
esac
