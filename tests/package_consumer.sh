#!/usr/bin/env bash
# Makes the Debian packages with the packaging command (which fails on a lintian error),
# unpacks them into a scratch folder, checks what they hold and depend on, builds and runs the
# example caller against the unpacked library, and runs the unpacked rsapw.
# Usage: package_consumer.sh SOURCE_DIR CXX
set -euo pipefail
root=$1 cxx=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$root/scripts/package.sh" "$work/debs" "$work/build"

fail() { echo "FAIL: $*" >&2; exit 1; }

for deb in "$work"/debs/*.deb; do
  dpkg-deb -x "$deb" "$work/root"
done
usr=$work/root/usr

echo "-- contents"
libdir=$(dirname "$(find "$usr" -name 'librsaapi.so.1' | head -n 1)")
for file in "$usr/include/rsaapi.h" "$libdir/librsaapi.so" "$libdir/pkgconfig/rsaapi.pc" \
            "$libdir/cmake/rsaapi/rsaapiConfig.cmake" "$usr/bin/rsapw" \
            "$usr/share/man/man1/rsapw.1.gz" "$usr/share/doc/librsaapi1/copyright" \
            "$usr/share/doc/rsapw/copyright"; do
  [ -e "$file" ] || fail "no ${file#"$work/root"} in the packages"
done

echo "-- dependencies"
library_depends=$(dpkg-deb -f "$work"/debs/librsaapi1_*.deb Depends)
for package in libssl3 libace- libsnacc; do
  [[ $library_depends == *"$package"* ]] || fail "librsaapi1 does not depend on $package: $library_depends"
done
rsapw_depends=$(dpkg-deb -f "$work"/debs/rsapw_*.deb Depends)
[[ $rsapw_depends == *"librsaapi1 (= "* ]] || fail "rsapw does not depend on librsaapi1: $rsapw_depends"

# The example caller, built three ways against the unpacked library: plain compiler flags (-I,
# -L, -lrsaapi only), pkg-config and CMake's find_package.
pem=$root/tests/data/key_1024_a.pem
modulus=$(openssl rsa -in "$pem" -noout -modulus | cut -d= -f2)
exponent=$(openssl rsa -in "$pem" -noout -text | sed -n 's/^publicExponent: [0-9]* (0x\(.*\))$/\1/p')
private=$(openssl rsa -in "$pem" -noout -text |
  sed -n '/^privateExponent:/,/^prime1:/p' | sed '1d;$d' | tr -d ' :\n')

run() { LD_LIBRARY_PATH=$libdir "$@" "$modulus" "$exponent" "$private"; }
# The library's own dependencies are beside it: installed for /usr it carries no path to them,
# as the system's search path finds them there.
rpath_link=-Wl,-rpath-link,$libdir

echo "-- plain flags"
"$cxx" -std=c++17 -I"$usr/include" "$root/tests/consumer/consumer.cpp" -L"$libdir" -lrsaapi \
  "$rpath_link" -o "$work/consumer_plain"
run "$work/consumer_plain"

echo "-- pkg-config"
# shellcheck disable=SC2046
"$cxx" -std=c++17 "$root/tests/consumer/consumer.cpp" "$rpath_link" -o "$work/consumer_pc" \
  $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs rsaapi)
run "$work/consumer_pc"

echo "-- find_package"
cmake -S "$root/tests/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$usr" \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
run "$work/cmake-build/consumer"

echo "-- rsapw"
export LD_LIBRARY_PATH=$libdir
# The unpacked program runs on the unpacked library, not on one from elsewhere.
ldd "$usr/bin/rsapw" | grep -q "librsaapi.so.1 => $libdir/" || fail "rsapw does not load the unpacked library"
"$usr/bin/rsapw" keygen --bits 2048 --out "$work/key.pem"
password='packaged password'
text=$(printf '%s\n' "$password" | "$usr/bin/rsapw" encrypt --key "$work/key.pem")
back=$("$usr/bin/rsapw" decrypt --key "$work/key.pem" "$text")
[ "$back" = "$password" ] || fail "rsapw round trip is not exact"
echo "rsapw: round trip exact"
