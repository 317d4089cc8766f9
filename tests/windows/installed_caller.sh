#!/usr/bin/env bash
# installed_caller.sh SETTINGS STEP: the DLL as a caller uses it.
#   example       the example program against the built DLL
#   install       the fixture windows_installed: `cmake --install` into the check's folder
#   find_package  tests/consumer built with find_package(rsaapi) against the installed DLL, run
#   plain_flags   the same caller built with -I, -L and -lrsaapi (the import library), run
# The callers run with only the installed DLLs and the compiler's runtime on Wine's path.
# shellcheck source=tests/windows/check_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"
consumer_dir=$check_dir/consumer

run_consumer() {
  consumer_key
  on_wine "$runtime_dirs:$install_dir/bin" "$1" "$modulus" "$exponent" "$private" ||
    fail "the caller $1 failed under Wine"
}

case $step in
  example)
    [ -n "$example" ] || fail "this build has no example program (RSAAPI_BUILD_EXAMPLES=OFF)"
    on_wine "$build_dll_dirs:$library_dir" "$example" "32-bit Windows" 1024 ||
      fail "the example failed under Wine"
    ;;
  install)
    rm -rf "$install_dir"
    "$cmake" --install "$build_dir" --prefix "$install_dir" >"$check_dir/install.log" ||
      fail "cmake --install failed (log: $check_dir/install.log)"
    echo "-- installed: $(cd "$install_dir" && find bin lib -maxdepth 1 -name '*rsaapi*' | sort |
      tr '\n' ' ')"
    ;;
  find_package)
    rm -rf "$consumer_dir/find_package"
    "$cmake" -S "$source_dir/tests/consumer" -B "$consumer_dir/find_package" \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" "-DCMAKE_FIND_ROOT_PATH=$install_dir" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null || fail "find_package(rsaapi) did not configure"
    "$cmake" --build "$consumer_dir/find_package" >/dev/null ||
      fail "the caller did not build with find_package(rsaapi)"
    run_consumer "$consumer_dir/find_package/consumer.exe"
    ;;
  plain_flags)
    mkdir -p "$consumer_dir"
    "$cxx" -std=c++17 -I"$install_dir/include" "$source_dir/tests/consumer/consumer.cpp" \
      -L"$install_dir/lib" -lrsaapi -o "$consumer_dir/consumer_plain.exe" ||
      fail "the caller did not build with -I, -L and -lrsaapi"
    run_consumer "$consumer_dir/consumer_plain.exe"
    ;;
  *)
    fail "usage: installed_caller.sh SETTINGS example|install|find_package|plain_flags"
    ;;
esac
