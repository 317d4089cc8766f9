# shellcheck shell=bash disable=SC2034,SC2154
# Shared by the Windows check's test scripts (wine_prefix.sh, installed_caller.sh, package.sh,
# end_to_end.sh), each called as SCRIPT SETTINGS STEP: the build's settings file, which
# tests/windows/checks.cmake writes, and the CTest test or fixture step to run. A step fails with
# one line on stderr.
set -euo pipefail
# shellcheck disable=SC1090
source "$1"
step=${2:-}
install_dir=$check_dir/install

fail() {
  echo "$1" >&2
  exit 1
}

windows_path() { echo "Z:${1//\//\\}"; }

# on_wine DIRS PROGRAM ARGUMENTS...: PROGRAM under Wine with only the DLLs of DIRS (Unix folders,
# separated by colons) on its path; bounded at 120 s.
on_wine() {
  local dirs=$1
  shift
  RSAAPI_WINE_DLL_DIRS=$dirs timeout 120 "$source_dir/tests/windows/wine_run.sh" \
    "$check_dir/settings.sh" "$@"
}

# The key of tests/data/key_1024_a.pem as the three hexadecimal arguments of tests/consumer.
consumer_key() {
  local pem=$source_dir/tests/data/key_1024_a.pem
  modulus=$(openssl rsa -in "$pem" -noout -modulus | cut -d= -f2)
  exponent=$(openssl rsa -in "$pem" -noout -text |
    sed -n 's/^publicExponent: [0-9]* (0x\(.*\))$/\1/p')
  private=$(openssl rsa -in "$pem" -noout -text |
    sed -n '/^privateExponent:/,/^prime1:/p' | sed '1d;$d' | tr -d ' :\n')
}
