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
bash "$tests_dir/build_consumer.sh" "$prefix" "$tests_dir" "$cxx" "$work"
