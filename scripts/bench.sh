#!/usr/bin/env bash
# Builds the benchmark suite in Release and runs it: each figure beside its floor, measured in the
# same run, printed as a table of ratios on standard output (the benchmarks' own progress goes to
# standard error). Options go to the benchmark program after the defaults below, so they win;
# for example --benchmark_repetitions=3, or --benchmark_filter=default for part of the table.
# With rsakeyd built, the run also loads a real key server with 1 to 256 clients over its Unix
# socket and over TLS, and times the key through a second route (--benchmark_filter=keyd_ for
# that part alone, about half a minute): among it TLS exchanges from 8 client hosts with
# --tls-threads 1 and with the default, and Unix clients while 8 loops replay a ClientHello to
# the TLS port (--benchmark_filter='keyd_tls_threads|keyd_unix_under_replay', about 10 seconds).
# Usage: scripts/bench.sh [BENCHMARK_OPTIONS...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
ensure_packages "${RSAAPI_BUILD_PACKAGES[@]}" "${RSAAPI_BENCH_PACKAGES[@]}"

build=$root/build/bench
echo "== build bench (Release)" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRSAAPI_BUILD_BENCHMARKS=ON \
  -DRSAAPI_BUILD_TESTS=OFF -DRSAAPI_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target rsaapi_bench >&2
# Many short repetitions in a random order, so that a disturbance of the machine falls on a figure
# and its floor alike and spoils few repetitions of either; the table takes each figure's least
# time.
"$build/bench/rsaapi_bench" --benchmark_repetitions=10 --benchmark_min_time=0.2 \
  --benchmark_enable_random_interleaving=true "$@"
