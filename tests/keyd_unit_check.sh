#!/usr/bin/env bash
# The systemd unit of rsakeyd, as installed but naming the program just built: systemd must
# accept it, and its security exposure must stay low (2.0 or less; systemd's threshold counts
# in tenths). Usage: keyd_unit_check.sh UNIT.in PROGRAM SYSTEMD_ANALYZE
set -euo pipefail
unit_in=$1
program=$2
analyze=$3
work=$(mktemp -d /tmp/rsakeyd-unit-XXXXXX)
trap 'rm -rf "$work"' EXIT
sed "s|@RSAKEYD_PROGRAM@|$program|" "$unit_in" >"$work/rsakeyd.service"
# The manual page it names is installed with the program, not on this machine.
"$analyze" verify --man=no "$work/rsakeyd.service"
"$analyze" security --offline=yes --threshold=20 "$work/rsakeyd.service" >"$work/security.txt" || {
  cat "$work/security.txt" >&2
  echo "the unit's exposure is above 2.0" >&2
  exit 1
}
tail -n 1 "$work/security.txt"
