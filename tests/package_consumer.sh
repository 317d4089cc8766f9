#!/usr/bin/env bash
# Makes the Debian packages with the packaging command (which fails on a lintian error or
# warning), unpacks them into a scratch folder, checks what they hold and depend on and how the
# library's run-time and development packages are split, builds and runs the example caller
# against librsaapi1 and librsaapi-dev unpacked alone, runs the unpacked rsapw and rsakeyd, and
# runs rsakeyd's postinst on the unpacked tree to make its user there.
# Usage: package_consumer.sh SOURCE_DIR CXX
set -euo pipefail
root=$1 cxx=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$root/scripts/package.sh" "$work/debs" "$work/build"

fail() { echo "FAIL: $*" >&2; exit 1; }

library_deb=$(echo "$work"/debs/librsaapi1_*.deb)
dev_deb=$(echo "$work"/debs/librsaapi-dev_*.deb)
[ -f "$library_deb" ] || fail "no librsaapi1 package"
[ -f "$dev_deb" ] || fail "no librsaapi-dev package"

echo "-- the library's packages, split as Debian splits libraries"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch
libraries="rsaapi platform_command platform_logging platform_messages"
# Every file and link of a package (folders left out), one a line, sorted.
package_files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort; }
expected_files() { printf '%s\n' "$@" | sort; }
# librsaapi1: the shared libraries with their soname links, and its doc files; nothing to build with.
expected=()
for name in $libraries; do
  expected+=("$lib/lib$name.so.1" "$lib/lib$name.so.1.0.0")
done
expected+=(usr/share/doc/librsaapi1/copyright usr/share/doc/librsaapi1/changelog.gz)
actual=$(package_files "$library_deb")
[ "$actual" = "$(expected_files "${expected[@]}")" ] ||
  fail "librsaapi1 holds other files than its shared libraries:"$'\n'"$actual"
# librsaapi-dev: the header, the .so links, the CMake package and rsaapi.pc, and its doc files.
expected=(usr/include/rsaapi.h "$lib/pkgconfig/rsaapi.pc"
          "$lib/cmake/rsaapi/rsaapiConfig.cmake" "$lib/cmake/rsaapi/rsaapiConfigVersion.cmake"
          "$lib/cmake/rsaapi/rsaapiTargets.cmake" "$lib/cmake/rsaapi/rsaapiTargets-none.cmake"
          usr/share/doc/librsaapi-dev/copyright usr/share/doc/librsaapi-dev/changelog.gz)
for name in $libraries; do
  expected+=("$lib/lib$name.so")
done
actual=$(package_files "$dev_deb")
[ "$actual" = "$(expected_files "${expected[@]}")" ] ||
  fail "librsaapi-dev holds other files than the development files:"$'\n'"$actual"
version=$(dpkg-deb -f "$library_deb" Version)
dev_depends=$(dpkg-deb -f "$dev_deb" Depends)
[[ ", $dev_depends, " == *", librsaapi1 (= $version), "* ]] ||
  fail "librsaapi-dev does not depend on librsaapi1 (= $version): $dev_depends"
[ "$(dpkg-deb -f "$dev_deb" Section)" = libdevel ] || fail "librsaapi-dev is not in section libdevel"
# ldconfig runs from dpkg's trigger, not from maintainer scripts.
dpkg-deb -e "$library_deb" "$work/library.control"
[ "$(cat "$work/library.control/triggers")" = "activate-noawait ldconfig" ] ||
  fail "librsaapi1's triggers file is not the ldconfig trigger: $(cat "$work/library.control/triggers")"
for script in preinst postinst prerm postrm; do
  [ ! -e "$work/library.control/$script" ] || fail "librsaapi1 has a $script"
done
grep -qx "librsaapi 1 librsaapi1 (= $version)" "$work/library.control/shlibs" ||
  fail "librsaapi1's shlibs does not name librsaapi: $(cat "$work/library.control/shlibs")"

for deb in "$work"/debs/*.deb; do
  dpkg-deb -x "$deb" "$work/root"
done
usr=$work/root/usr
keyd_deb=$(echo "$work"/debs/rsakeyd_*.deb)
dpkg-deb -e "$keyd_deb" "$work/rsakeyd.control"

echo "-- contents"
libdir=$work/root/$lib
for file in "$usr/bin/rsapw" "$usr/share/man/man1/rsapw.1.gz" "$usr/share/doc/rsapw/copyright"; do
  [ -e "$file" ] || fail "no ${file#"$work/root"} in the packages"
done

echo "-- rsakeyd's package"
# Where Debian keeps each of the server's files, and nothing of the layout for a prefix.
keyd_files=$(dpkg-deb -c "$keyd_deb" | awk '{ print $NF }')
for file in usr/sbin/rsakeyd lib/systemd/system/rsakeyd.service usr/lib/sysusers.d/rsakeyd.conf \
            etc/default/rsakeyd usr/share/doc/rsakeyd/examples/routes \
            usr/share/man/man8/rsakeyd.8.gz usr/share/doc/rsakeyd/copyright; do
  grep -qx "\./$file" <<<"$keyd_files" || fail "rsakeyd's package has no /$file"
done
[ ! -e "$usr/share/rsaapi" ] || fail "the packages hold /usr/share/rsaapi, the layout for a prefix"
unit=$work/root/lib/systemd/system/rsakeyd.service
grep -q '^ExecStart=/usr/sbin/rsakeyd ' "$unit" || fail "the unit does not start /usr/sbin/rsakeyd"
grep -q '^EnvironmentFile=-/etc/default/rsakeyd$' "$unit" || fail "the unit does not read /etc/default/rsakeyd"
# Every file in /etc is a conffile, so an administrator's change survives an upgrade.
etc_files=$(cd "$work/root" && find etc -type f | sed 's|^|/|' | sort)
[ -n "$etc_files" ] || fail "rsakeyd's package has no files in /etc"
[ "$etc_files" = "$(sort "$work/rsakeyd.control/conffiles")" ] ||
  fail "conffiles are not the files in /etc: $(cat "$work/rsakeyd.control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$work/rsakeyd.control/$script" ] || fail "rsakeyd's $script is missing or not executable"
  sh -n "$work/rsakeyd.control/$script" || fail "rsakeyd's $script is not valid sh"
done
# The postinst as dpkg runs it for another root: the user and group are made there, from the
# package's own sysusers file, and nothing on this machine. Without systemd-sysusers the postinst
# would fall back to adduser on this machine's own user database, so the step needs it.
command -v systemd-sysusers >/dev/null ||
  fail "no systemd-sysusers to run rsakeyd's postinst with: install Debian's systemd package"
echo "-- rsakeyd's postinst"
DPKG_ROOT=$work/root sh "$work/rsakeyd.control/postinst" configure >/dev/null
grep -q '^rsakeyd:x:[0-9]*:[0-9]*:rsaapi key server:' "$work/root/etc/passwd" ||
  fail "postinst made no user rsakeyd"
grep -q '^rsaapi:x:[0-9]*:' "$work/root/etc/group" || fail "postinst made no group rsaapi"

echo "-- dependencies"
library_depends=$(dpkg-deb -f "$work"/debs/librsaapi1_*.deb Depends)
for package in libssl3 libace- libsnacc; do
  [[ $library_depends == *"$package"* ]] || fail "librsaapi1 does not depend on $package: $library_depends"
done
rsapw_depends=$(dpkg-deb -f "$work"/debs/rsapw_*.deb Depends)
[[ $rsapw_depends == *"librsaapi1 (= "* ]] || fail "rsapw does not depend on librsaapi1: $rsapw_depends"
keyd_depends=$(dpkg-deb -f "$keyd_deb" Depends)
for package in "librsaapi1 (= " libssl3 libace- libsnacc adduser; do
  [[ $keyd_depends == *"$package"* ]] || fail "rsakeyd does not depend on $package: $keyd_depends"
done

# The example caller, built three ways with librsaapi1 and librsaapi-dev alone unpacked: plain
# compiler flags (-I, -L, -lrsaapi only), pkg-config and CMake's find_package.
caller=$work/caller
dpkg-deb -x "$library_deb" "$caller"
dpkg-deb -x "$dev_deb" "$caller"
caller_libdir=$caller/$lib
pem=$root/tests/data/key_1024_a.pem
modulus=$(openssl rsa -in "$pem" -noout -modulus | cut -d= -f2)
exponent=$(openssl rsa -in "$pem" -noout -text | sed -n 's/^publicExponent: [0-9]* (0x\(.*\))$/\1/p')
private=$(openssl rsa -in "$pem" -noout -text |
  sed -n '/^privateExponent:/,/^prime1:/p' | sed '1d;$d' | tr -d ' :\n')

run() { LD_LIBRARY_PATH=$caller_libdir "$@" "$modulus" "$exponent" "$private"; }
# The library's own dependencies are beside it: installed for /usr it carries no path to them,
# as the system's search path finds them there.
rpath_link=-Wl,-rpath-link,$caller_libdir

echo "-- plain flags"
"$cxx" -std=c++17 -I"$caller/usr/include" "$root/tests/consumer/consumer.cpp" \
  -L"$caller_libdir" -lrsaapi "$rpath_link" -o "$work/consumer_plain"
run "$work/consumer_plain"

echo "-- pkg-config"
# Only this package's file: one installed on this machine must not answer instead.
export PKG_CONFIG_LIBDIR=$caller_libdir/pkgconfig
# Installed, it names the system's folders, which pkg-config leaves out.
read -ra cflags <<<"$(pkg-config --cflags rsaapi)"
[ ${#cflags[@]} -eq 0 ] || fail "pkg-config --cflags rsaapi gives '${cflags[*]}' for the system's /usr/include"
read -ra libs <<<"$(pkg-config --libs rsaapi)"
[ "${libs[*]}" = "-lrsaapi" ] || fail "pkg-config --libs rsaapi gives '${libs[*]}'"
# Unpacked elsewhere, the same file with its prefix moved there.
pc_flags=$(pkg-config --define-variable=prefix="$caller/usr" --cflags --libs rsaapi)
[[ $pc_flags == *"-I$caller/usr/include"* ]] || fail "pkg-config gives no -I for the moved prefix: $pc_flags"
# shellcheck disable=SC2086
"$cxx" -std=c++17 "$root/tests/consumer/consumer.cpp" "$rpath_link" -o "$work/consumer_pc" \
  $pc_flags
run "$work/consumer_pc"
unset PKG_CONFIG_LIBDIR

echo "-- find_package"
cmake -S "$root/tests/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$caller/usr" \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
run "$work/cmake-build/consumer"

echo "-- rsapw"
export LD_LIBRARY_PATH=$libdir
# The unpacked program runs on the unpacked library, not on one from elsewhere. (ldd's output goes
# to a file first: under pipefail, grep -q ending early would fail the pipe.)
ldd "$usr/bin/rsapw" >"$work/rsapw.ldd"
grep -q "librsaapi.so.1 => $libdir/" "$work/rsapw.ldd" || fail "rsapw does not load the unpacked library"
"$usr/bin/rsapw" keygen --bits 2048 --out "$work/key.pem"
password='packaged password'
text=$(printf '%s\n' "$password" | "$usr/bin/rsapw" encrypt --key "$work/key.pem")
back=$("$usr/bin/rsapw" decrypt --key "$work/key.pem" "$text")
[ "$back" = "$password" ] || fail "rsapw round trip is not exact"
echo "rsapw: round trip exact"

echo "-- rsakeyd"
ldd "$usr/sbin/rsakeyd" >"$work/rsakeyd.ldd"
for library in libplatform_command libplatform_logging libplatform_messages; do
  grep -q "$library.so.1 => $libdir/" "$work/rsakeyd.ldd" ||
    fail "rsakeyd does not load the unpacked $library"
done
help=$("$usr/sbin/rsakeyd" --help) || fail "rsakeyd --help failed"
[[ $help == *"Usage: rsakeyd"* && $help == *"--allow-uid"* ]] || fail "rsakeyd --help: $help"
echo "rsakeyd: starts"
