#!/usr/bin/env bash
# The whole test suite: a plain build, a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests in a build with ThreadSanitizer, the suite
# under valgrind memcheck, and each fuzz target for a short while. Any failure, sanitizer report
# or fuzzer finding fails the run. Last, the Windows DLL under Wine (scripts/windows-check.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
# The package test needs the packaging command's tools too; the main job's check, strace.
ensure_packages "${RSAAPI_BUILD_PACKAGES[@]}" "${RSAAPI_TEST_PACKAGES[@]}" dpkg-dev file lintian \
  strace

jobs=$(nproc)

# build NAME CMAKE_OPTIONS...: configures and builds build/NAME.
build() {
  local name=$1
  shift
  echo "== build $name"
  cmake -S "$root" -B "$root/build/$name" -DRSAAPI_BUILD_TESTS=ON -DRSAAPI_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
  cmake --build "$root/build/$name" --parallel "$jobs"
}

# check NAME CTEST_OPTIONS...: runs the tests of build/NAME; fails on a failed test, on options
# that select no test, or on any sanitizer report, also one written by a test that passed.
check() {
  local name=$1
  shift
  echo "== test $name"
  ctest --test-dir "$root/build/$name" --parallel "$jobs" --output-on-failure --no-tests=error "$@"
  local log=$root/build/$name/Testing/Temporary/LastTest.log
  if grep -E -n 'ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:' "$log"; then
    echo "sanitizer reports in $name" >&2
    return 1
  fi
}

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

build plain
check plain

# The benchmarks are built (not run) in the plain build only, when Google Benchmark is there.
build asan -DRSAAPI_SANITIZE=address,undefined -DRSAAPI_BUILD_BENCHMARKS=OFF
check asan

build tsan -DRSAAPI_SANITIZE=thread -DRSAAPI_BUILD_BENCHMARKS=OFF
check tsan --label-regex concurrency

bash "$root/scripts/valgrind.sh"
bash "$root/scripts/fuzz.sh" 20

# The library as a 32-bit Windows DLL, tested under Wine (its own command: see
# docs/development.md).
bash "$root/scripts/windows-check.sh"
