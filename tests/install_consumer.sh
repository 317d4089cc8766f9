#!/usr/bin/env bash
# Installs the built library into a fresh prefix and builds a caller's program against it three
# ways: plain compiler flags (-I, -L, -lrsaapi only), pkg-config, and CMake's find_package.
# Usage: install_consumer.sh BUILD_DIR TESTS_SOURCE_DIR CXX
set -euo pipefail
build_dir=$1 tests_dir=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'librsaapi.so' | head -n 1)")

pem=$tests_dir/data/key_1024_a.pem
modulus=$(openssl rsa -in "$pem" -noout -modulus | cut -d= -f2)
exponent=$(openssl rsa -in "$pem" -noout -text | sed -n 's/^publicExponent: [0-9]* (0x\(.*\))$/\1/p')
private=$(openssl rsa -in "$pem" -noout -text |
  sed -n '/^privateExponent:/,/^prime1:/p' | sed '1d;$d' | tr -d ' :\n')

run() { LD_LIBRARY_PATH=$libdir "$@" "$modulus" "$exponent" "$private"; }

echo "-- plain flags"
"$cxx" -std=c++17 -I"$prefix/include" "$tests_dir/consumer/consumer.cpp" -L"$libdir" -lrsaapi \
  -o "$work/consumer_plain"
run "$work/consumer_plain"

echo "-- pkg-config"
# shellcheck disable=SC2046
"$cxx" -std=c++17 "$tests_dir/consumer/consumer.cpp" -o "$work/consumer_pc" \
  $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs rsaapi)
run "$work/consumer_pc"

echo "-- find_package"
cmake -S "$tests_dir/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
run "$work/cmake-build/consumer"
