#!/usr/bin/env bash
# Runs each libFuzzer target for SECONDS (default 20) from the seed corpus in fuzz/corpus, in a
# clang build with AddressSanitizer and UndefinedBehaviorSanitizer (the fuzz preset), as many at
# once as there are processors; each target is a test of that build (fuzz/CMakeLists.txt). Fails
# on any finding; the input that caused it is left in build/fuzz/findings.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-20}
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
ensure_packages "${RSAAPI_BUILD_PACKAGES[@]}" "${RSAAPI_FUZZ_PACKAGES[@]}"

cd "$root"
echo "== build fuzz"
cmake --preset fuzz "-DRSAAPI_FUZZ_SECONDS=$seconds" >/dev/null
cmake --build --preset fuzz --parallel "$(nproc)"
echo "== fuzz each target for ${seconds}s"
status=0
ctest --preset fuzz --parallel "$(nproc)" || status=$?
# How far each target got, also when one found a fault.
grep -E '^(stat::number_of_executed_units|[0-9]+/[0-9]+ Test: )' \
  build/fuzz/Testing/Temporary/LastTest.log || true
if [ "$status" -ne 0 ]; then
  echo "fuzzing found a fault; the input is in $root/build/fuzz/findings" >&2
  exit 1
fi
