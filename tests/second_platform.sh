#!/usr/bin/env bash
# Builds and tests the library on a second platform: installs tests/second_platform (its own
# logging service, command channel and message library, the CMake package rsaapi_platform) into a
# scratch prefix, builds the library there with RSAAPI_PLATFORM_STANDINS=OFF, installs it beside
# it, and builds and runs tests/second_platform/test against both. The programs are not built in
# that configuration: they use this project's channel code.
# Usage: second_platform.sh CXX
set -euo pipefail
cxx=$1
tests_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$tests_dir")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
jobs=(--parallel 4)

build() {  # build SOURCE BUILD [CMAKE OPTIONS...]
  local source=$1 binary=$2
  shift 2
  cmake -S "$source" -B "$binary" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$binary.log" 2>&1 ||
    { cat "$binary.log" >&2; return 1; }
  cmake --build "$binary" "${jobs[@]}" >>"$binary.log" 2>&1 || { cat "$binary.log" >&2; return 1; }
}

echo "-- the second platform, installed as the package rsaapi_platform"
build "$tests_dir/second_platform" "$work/platform"
cmake --install "$work/platform" >/dev/null

echo "-- the library on it (RSAAPI_PLATFORM_STANDINS=OFF, RSAAPI_BUILD_TOOLS=OFF)"
build "$source_dir" "$work/library" -DRSAAPI_PLATFORM_STANDINS=OFF -DRSAAPI_BUILD_TOOLS=OFF \
  -DRSAAPI_BUILD_TESTS=OFF -DRSAAPI_BUILD_EXAMPLES=OFF -DRSAAPI_BUILD_BENCHMARKS=OFF \
  -DRSAAPI_WARNINGS_AS_ERRORS=ON
cmake --install "$work/library" >/dev/null
needed=$(readelf -d "$prefix/lib/librsaapi.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for name in logging command messages; do
  if ! grep -qx "libsecond_platform_$name.so.1" <<<"$needed"; then
    echo "librsaapi.so does not need the second platform's $name library:" $needed >&2
    exit 1
  fi
done

echo "-- its tests, against both as installed"
build "$tests_dir/second_platform/test" "$work/tests"
ctest --test-dir "$work/tests" -j4 --output-on-failure --no-tests=error
