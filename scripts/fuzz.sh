#!/usr/bin/env bash
# Runs each libFuzzer target for SECONDS (default 20) from the seed corpus in fuzz/corpus, in a
# clang build with AddressSanitizer and UndefinedBehaviorSanitizer. Fails on any finding; the
# input that caused it is left in build/fuzz/findings. Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-20}
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
ensure_packages "${RSAAPI_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev

build=$root/build/fuzz
echo "== build fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DRSAAPI_FUZZ=ON -DRSAAPI_SANITIZE=address,undefined \
  -DRSAAPI_BUILD_TESTS=OFF -DRSAAPI_BUILD_EXAMPLES=OFF -DRSAAPI_BUILD_BENCHMARKS=OFF \
  -DRSAAPI_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p "$build/findings"
for target in decrypt key_texts hex answer_reader request_reader; do
  echo "== fuzz $target for ${seconds}s"
  # The seeds stay as they are; what the fuzzer adds goes to a corpus of its own.
  work=$build/corpus/$target
  log=$build/$target.log
  mkdir -p "$work"
  status=0
  "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -max_len=2048 -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
    "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  grep -E '^stat::number_of_executed_units' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "fuzzing $target found a fault (exit $status); the input is in $build/findings" >&2
    exit 1
  fi
done
