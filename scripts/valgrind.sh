#!/usr/bin/env bash
# valgrind memcheck over the whole test suite, each test in a process of its own: no errors and
# no leaks, reachable blocks included, except those named in tests/valgrind.supp.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
ensure_packages "${RSAAPI_BUILD_PACKAGES[@]}" "${RSAAPI_TEST_PACKAGES[@]}" valgrind

build=$root/build/valgrind
echo "== build valgrind"
# Every test program, and its listing of tests, runs through the memcheck launcher.
cmake -S "$root" -B "$build" -DRSAAPI_BUILD_TESTS=ON -DRSAAPI_WARNINGS_AS_ERRORS=ON \
  -DRSAAPI_BUILD_BENCHMARKS=OFF "-DCMAKE_CROSSCOMPILING_EMULATOR=$root/tests/memcheck.sh" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
echo "== test valgrind"
ctest --test-dir "$build" --parallel "$(nproc)" --output-on-failure --no-tests=error \
  --timeout 900
