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
            "$usr/share/doc/librsaapi1/copyright" "$usr/share/doc/rsapw/copyright"; do
  [ -e "$file" ] || fail "no ${file#"$work/root"} in the packages"
done

echo "-- dependencies"
library_depends=$(dpkg-deb -f "$work"/debs/librsaapi1_*.deb Depends)
for package in libssl3 libace- libsnacc; do
  [[ $library_depends == *"$package"* ]] || fail "librsaapi1 does not depend on $package: $library_depends"
done
rsapw_depends=$(dpkg-deb -f "$work"/debs/rsapw_*.deb Depends)
[[ $rsapw_depends == *"librsaapi1 (= "* ]] || fail "rsapw does not depend on librsaapi1: $rsapw_depends"

bash "$root/tests/build_consumer.sh" "$usr" "$root/tests" "$cxx" "$work"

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
