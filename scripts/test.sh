#!/usr/bin/env bash
# The whole test suite, each phase a preset of CMakePresets.json: a plain build and its tests (and
# the lint, when scripts/lint.sh is there), a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests in a build with ThreadSanitizer, the tests of
# the library, the channel and rsakeyd's parts under valgrind memcheck (on the plain build), and
# each fuzz target for a short while. Any failure, sanitizer or valgrind report, or fuzzer finding
# fails the run. Last, the Windows DLL under Wine
# (scripts/windows-check.sh).
# Each build after the first runs beside the tests of the build before it, at the lowest CPU
# priority so that the tests keep theirs; its output goes to build/logs, shown if it fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
# Every phase's packages, installed here, before phases run side by side. The package test needs
# the packaging command's tools too; the main job's check, strace.
ensure_packages "${RSAAPI_BUILD_PACKAGES[@]}" "${RSAAPI_TEST_PACKAGES[@]}" dpkg-dev file lintian \
  strace "${RSAAPI_MEMCHECK_PACKAGES[@]}" "${RSAAPI_FUZZ_PACKAGES[@]}"

cd "$root"
jobs=$(nproc)
logs=$root/build/logs
mkdir -p "$logs"
started=$(date +%s)

# announce TEXT: a phase's start, with the minutes and seconds since the run began.
announce() {
  local elapsed=$(($(date +%s) - started))
  printf '== %s [%d:%02d]\n' "$1" $((elapsed / 60)) $((elapsed % 60))
}

# build NAME: configures build/NAME from its preset and builds it.
build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" --parallel "$jobs"
}

# The builds running beside the tests, by name: their process groups, ended if the run stops.
declare -A beside=()
end_beside() {
  local name
  for name in "${!beside[@]}"; do
    kill -- "-${beside[$name]}" 2>/dev/null || true
  done
}
trap end_beside EXIT

# build_beside NAME: starts `build NAME` beside what follows, in a process group of its own (job
# control on for the start) at the lowest CPU priority, its output in build/logs/NAME-build.log.
build_beside() {
  local name=$1
  announce "build $name (beside what follows; output in build/logs/$name-build.log)"
  set -m
  (renice -n 19 -p "$BASHPID" >/dev/null && build "$name") >"$logs/$name-build.log" 2>&1 &
  beside[$name]=$!
  set +m
}

# wait_beside NAME: waits for the build started by build_beside; shows its output if it failed.
wait_beside() {
  local name=$1 status=0
  # What the run waits for now goes at the normal priority again, where it may (as root).
  renice -n 0 -g "${beside[$name]}" >/dev/null 2>&1 || true
  wait "${beside[$name]}" || status=$?
  unset "beside[$name]"
  if [ "$status" -ne 0 ]; then
    tail -n 80 "$logs/$name-build.log" >&2
    echo "the build $name failed (exit $status): build/logs/$name-build.log" >&2
    exit 1
  fi
  announce "build $name done"
}

# check NAME [CTEST_OPTIONS...]: runs the test preset NAME; fails on a failed test, on a filter
# that selects no test, or on any sanitizer report, also one written by a test that passed.
check() {
  local name=$1
  shift
  announce "test $name"
  ctest --preset "$name" --parallel "$jobs" "$@"
  local log=$root/build/$name/Testing/Temporary/LastTest.log
  if grep -E -n 'ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:' "$log"; then
    echo "sanitizer reports in $name" >&2
    return 1
  fi
}

announce "build plain"
build plain
build_beside asan
check plain
if [ -f "$root/scripts/lint.sh" ]; then
  announce "lint"
  bash "$root/scripts/lint.sh" "$root/build/plain"
fi

wait_beside asan
build_beside tsan
check asan

wait_beside tsan
build_beside fuzz
check tsan

# On the plain build's programs, the tests of the label memcheck.
announce "valgrind"
bash "$root/scripts/valgrind.sh"

wait_beside fuzz
announce "fuzz"
bash "$root/scripts/fuzz.sh" 20

# The library as a 32-bit Windows DLL, tested under Wine (its own command: see
# docs/development.md).
announce "windows check"
RSAAPI_LINUX_BUILD=$root/build/plain bash "$root/scripts/windows-check.sh"
announce "all passed"
