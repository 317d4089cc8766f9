#!/usr/bin/env bash
# The example of calling the library: builds it and runs the example program, which generates a
# key, encrypts a password, prints the ciphertext text and decrypts it again. (The whole system
# in one run is scripts/run-system.sh.)
# Usage: scripts/run-example.sh [PASSWORD] [KEY_BITS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
ensure_packages "${RSAAPI_BUILD_PACKAGES[@]}"

build=$root/build/release
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRSAAPI_BUILD_TESTS=OFF \
  -DRSAAPI_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" >/dev/null
"$build/examples/rsaapi_example" "$@"
