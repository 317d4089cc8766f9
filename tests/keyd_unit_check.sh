#!/usr/bin/env bash
# The systemd units of rsakeyd, as installed but naming the program just built: systemd must
# accept the service and its socket, the service's security exposure must stay low (1.0 or
# less; systemd's threshold counts in tenths), and its reload must check exactly what its start
# reads (the start's command with --check, all options in one variable) before it signals.
# Usage: keyd_unit_check.sh SERVICE.in SOCKET PROGRAM SYSTEMD_ANALYZE
set -euo pipefail
service_in=$1
socket=$2
program=$3
analyze=$4
work=$(mktemp -d /tmp/rsakeyd-unit-XXXXXX)
trap 'rm -rf "$work"' EXIT
sed "s|@RSAKEYD_PROGRAM@|$program|" "$service_in" >"$work/rsakeyd.service"
cp "$socket" "$work/rsakeyd.socket"
fail() { echo "FAIL: $*" >&2; exit 1; }
unit_lines() { sed -n "s/^$1=//p" "$work/rsakeyd.service"; }
start=$(unit_lines ExecStart)
[ "$(wc -l <<<"$start")" -eq 1 ] || fail "the service has more than one ExecStart=: $start"
# shellcheck disable=SC2016
[[ $start == "$program "*' $RSAKEYD_OPTIONS' ]] ||
  fail "ExecStart= does not run $program with \$RSAKEYD_OPTIONS last: $start"
# shellcheck disable=SC2016
# The reload's check: the start's options without the key, whose credential copy the start made
# and ExecReload= cannot see.
expected_reload=("$program --check \$RSAKEYD_OPTIONS" '/bin/kill -HUP $MAINPID')
[ "$start" = "$program --key \${CREDENTIALS_DIRECTORY}/keyd.pem \$RSAKEYD_OPTIONS" ] ||
  fail "ExecStart= does not take the key's credential: $start"
mapfile -t reload < <(unit_lines ExecReload)
if [ ${#reload[@]} -ne 2 ] || [ "${reload[0]}" != "${expected_reload[0]}" ] ||
   [ "${reload[1]}" != "${expected_reload[1]}" ]; then
  fail "ExecReload= is not the start's check, then the signal: $(printf '\n  %s' "${reload[@]}")"
fi
variables=$(grep -o '\$[{]*RSAKEYD_[A-Z_]*' "$work/rsakeyd.service" | sort -u)
# shellcheck disable=SC2016
[ "$variables" = '$RSAKEYD_OPTIONS' ] || fail "the service reads other variables than RSAKEYD_OPTIONS: $variables"
# The manual page they name is installed with the program, not on this machine.
"$analyze" verify --man=no "$work/rsakeyd.socket" "$work/rsakeyd.service"
"$analyze" security --offline=yes --threshold=10 "$work/rsakeyd.service" >"$work/security.txt" || {
  cat "$work/security.txt" >&2
  echo "the service's exposure is above 1.0" >&2
  exit 1
}
tail -n 1 "$work/security.txt"
