#!/usr/bin/env bash
# The systemd units of rsakeyd, as installed but naming the program just built: systemd must
# accept the service and its socket, and the service's security exposure must stay low (1.0 or
# less; systemd's threshold counts in tenths).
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
# The manual page they name is installed with the program, not on this machine.
"$analyze" verify --man=no "$work/rsakeyd.socket" "$work/rsakeyd.service"
"$analyze" security --offline=yes --threshold=10 "$work/rsakeyd.service" >"$work/security.txt" || {
  cat "$work/security.txt" >&2
  echo "the service's exposure is above 1.0" >&2
  exit 1
}
tail -n 1 "$work/security.txt"
