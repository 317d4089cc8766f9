#!/usr/bin/env bash
# valgrind memcheck over the tests of the label memcheck, those whose subject runs in the test's
# own process (the library, the channel), each test in a process of its own, on the plain build's
# programs (the valgrind test preset): no errors and no leaks, reachable blocks included, except
# those named in tests/valgrind.supp. Builds build/plain first when it is not there.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
ensure_packages "${RSAAPI_BUILD_PACKAGES[@]}" "${RSAAPI_TEST_PACKAGES[@]}" \
  "${RSAAPI_MEMCHECK_PACKAGES[@]}"

cd "$root"
if [ ! -f build/plain/CMakeCache.txt ]; then
  cmake --preset plain >/dev/null
fi
echo "== build plain (for valgrind)"
cmake --build --preset plain --parallel "$(nproc)"
echo "== test valgrind"
ctest --preset valgrind --parallel "$(nproc)"
