#!/usr/bin/env bash
# Builds the example caller (tests/consumer) against the library under PREFIX three ways, plain
# compiler flags (-I, -L, -lrsaapi only), pkg-config and CMake's find_package, and runs each.
# Usage: build_consumer.sh PREFIX TESTS_SOURCE_DIR CXX WORK_DIR
set -euo pipefail
prefix=$1 tests_dir=$2 cxx=$3 work=$4
libdir=$(dirname "$(find "$prefix" -name 'librsaapi.so' | head -n 1)")

pem=$tests_dir/data/key_1024_a.pem
modulus=$(openssl rsa -in "$pem" -noout -modulus | cut -d= -f2)
exponent=$(openssl rsa -in "$pem" -noout -text | sed -n 's/^publicExponent: [0-9]* (0x\(.*\))$/\1/p')
private=$(openssl rsa -in "$pem" -noout -text |
  sed -n '/^privateExponent:/,/^prime1:/p' | sed '1d;$d' | tr -d ' :\n')

run() { LD_LIBRARY_PATH=$libdir "$@" "$modulus" "$exponent" "$private"; }
# The library's own dependencies are beside it; a library installed for /usr carries no path to
# them, which the system's search path gives once it is installed there.
rpath_link=-Wl,-rpath-link,$libdir

echo "-- plain flags"
"$cxx" -std=c++17 -I"$prefix/include" "$tests_dir/consumer/consumer.cpp" -L"$libdir" -lrsaapi \
  "$rpath_link" -o "$work/consumer_plain"
run "$work/consumer_plain"

echo "-- pkg-config"
# shellcheck disable=SC2046
"$cxx" -std=c++17 "$tests_dir/consumer/consumer.cpp" "$rpath_link" -o "$work/consumer_pc" \
  $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs rsaapi)
run "$work/consumer_pc"

echo "-- find_package"
cmake -S "$tests_dir/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
run "$work/cmake-build/consumer"
