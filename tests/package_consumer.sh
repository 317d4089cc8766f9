#!/usr/bin/env bash
# Makes the Debian packages with the packaging command (which fails on a lintian error or
# warning), unpacks them into a scratch folder, checks what they hold and depend on and how the
# library's run-time and development packages are split, builds and runs a caller and the
# packaged example caller against librsaapi1 and librsaapi-dev unpacked alone, the platform
# libraries found through the library's run path only, runs the unpacked rsapw and rsakeyd, and
# runs rsakeyd's maintainer scripts on the unpacked tree: the postinst makes its user and records
# its units there, the postrm of a purge takes away every enablement link.
# Usage: package_consumer.sh SOURCE_DIR CXX [DEBS_DIR]
# With DEBS_DIR, takes the packages the packaging command already wrote there (read only).
set -euo pipefail
root=$1 cxx=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -n "${3:-}" ]; then
  debs=$(cd "$3" && pwd)
else
  debs=$work/debs
  bash "$root/scripts/package.sh" "$debs" "$work/build"
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

library_deb=$(echo "$debs"/librsaapi1_*.deb)
dev_deb=$(echo "$debs"/librsaapi-dev_*.deb)
[ -f "$library_deb" ] || fail "no librsaapi1 package"
[ -f "$dev_deb" ] || fail "no librsaapi-dev package"

echo "-- the library's packages, split as Debian splits libraries"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch
platform_dir=$lib/rsaapi
platform_libraries="platform_command platform_logging platform_messages"
# platform_from LDD_OUTPUT ROOT NAMES WHAT: in ldd's output for WHAT, each platform library of
# NAMES comes from the private folder under ROOT (ldd prints run path folders as $ORIGIN makes
# them, with their ".."). ldd's output goes to a file first: under pipefail, grep -q ending
# early would fail the pipe.
platform_from() {
  local ldd_output=$1 tree=$2 names=$3 what=$4 name path
  for name in $names; do
    path=$(sed -n "s|^[[:space:]]*lib$name\.so\.1 => \(/[^ ]*\) .*|\1|p" "$ldd_output")
    if [ -z "$path" ] || [ "$(dirname "$(realpath "$path")")" != "$(realpath "$tree/$platform_dir")" ]; then
      fail "$what does not load lib$name.so.1 from the private folder: $(cat "$ldd_output")"
    fi
  done
}

# Every file and link of a package (folders left out), one a line, sorted.
package_files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort; }
expected_files() { printf '%s\n' "$@" | sort; }
# librsaapi1: the shared library with its soname link, the platform libraries with theirs in the
# private folder, the routes file's manual page and its doc files; nothing to build with.
expected=("$lib/librsaapi.so.1" "$lib/librsaapi.so.1.0.0")
for name in $platform_libraries; do
  expected+=("$platform_dir/lib$name.so.1" "$platform_dir/lib$name.so.1.0.0")
done
expected+=(usr/share/doc/librsaapi1/copyright usr/share/doc/librsaapi1/changelog.gz
          usr/share/man/man5/rsaapi-routes.5.gz)
actual=$(package_files "$library_deb")
[ "$actual" = "$(expected_files "${expected[@]}")" ] ||
  fail "librsaapi1 holds other files than its shared libraries:"$'\n'"$actual"
# librsaapi-dev: the header, the library's .so link (none for the private platform libraries,
# whose headers it does not hold), the CMake package, rsaapi.pc, the example caller, rsaapi(3)
# and its doc files.
example=usr/share/doc/librsaapi-dev/examples/password_roundtrip.cpp
expected=(usr/include/rsaapi.h "$lib/librsaapi.so" "$lib/pkgconfig/rsaapi.pc"
          "$lib/cmake/rsaapi/rsaapiConfig.cmake" "$lib/cmake/rsaapi/rsaapiConfigVersion.cmake"
          "$lib/cmake/rsaapi/rsaapiTargets.cmake" "$lib/cmake/rsaapi/rsaapiTargets-none.cmake"
          usr/share/doc/librsaapi-dev/copyright usr/share/doc/librsaapi-dev/changelog.gz "$example"
          usr/share/man/man3/rsaapi.3.gz)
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
# Only the library is for other packages to link: the shlibs file names it and nothing else.
[ "$(cat "$work/library.control/shlibs")" = "librsaapi 1 librsaapi1 (= $version)" ] ||
  fail "librsaapi1's shlibs is not the library's line alone: $(cat "$work/library.control/shlibs")"

for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$work/root"
done
usr=$work/root/usr
keyd_deb=$(echo "$debs"/rsakeyd_*.deb)
dpkg-deb -e "$keyd_deb" "$work/rsakeyd.control"

echo "-- contents"
libdir=$work/root/$lib
for file in "$usr/bin/rsapw" "$usr/share/man/man1/rsapw.1.gz" "$usr/share/doc/rsapw/copyright"; do
  [ -e "$file" ] || fail "no ${file#"$work/root"} in the packages"
done

echo "-- rsakeyd's package"
# Where Debian keeps each of the server's files, and nothing of the layout for a prefix.
keyd_files=$(dpkg-deb -c "$keyd_deb" | awk '{ print $NF }')
for file in usr/sbin/rsakeyd lib/systemd/system/rsakeyd.service lib/systemd/system/rsakeyd.socket \
            usr/lib/sysusers.d/rsakeyd.conf \
            etc/default/rsakeyd usr/share/doc/rsakeyd/examples/routes \
            usr/share/man/man8/rsakeyd.8.gz usr/share/doc/rsakeyd/copyright; do
  grep -qx "\./$file" <<<"$keyd_files" || fail "rsakeyd's package has no /$file"
done
[ ! -e "$usr/share/rsaapi" ] || fail "the packages hold /usr/share/rsaapi, the layout for a prefix"
# The operator's procedures that the units and rsakeyd(8) point at, as the source tree has them.
gzip -dc "$usr/share/doc/rsakeyd/deployment.md.gz" | cmp -s - "$root/docs/deployment.md" ||
  fail "rsakeyd's package has no /usr/share/doc/rsakeyd/deployment.md.gz of docs/deployment.md"
unit=$work/root/lib/systemd/system/rsakeyd.service
grep -q '^ExecStart=/usr/sbin/rsakeyd ' "$unit" || fail "the unit does not start /usr/sbin/rsakeyd"
grep -q '^EnvironmentFile=-/etc/default/rsakeyd$' "$unit" || fail "the unit does not read /etc/default/rsakeyd"
grep -q '^LoadCredential=keyd.pem:/etc/rsaapi/keyd.pem$' "$unit" ||
  fail "the unit does not pass /etc/rsaapi/keyd.pem as a credential"
grep -q '^ListenStream=/run/rsaapi/keyd.sock$' "$work/root/lib/systemd/system/rsakeyd.socket" ||
  fail "the socket unit does not listen on /run/rsaapi/keyd.sock"
# systemd's own checks of the units as packaged, naming the unpacked program.
if command -v systemd-analyze >/dev/null; then
  echo "-- rsakeyd's units"
  mkdir "$work/units"
  sed "s|^\(Exec[A-Za-z]*\)=/usr/sbin/rsakeyd |\1=$usr/sbin/rsakeyd |" "$unit" >"$work/units/rsakeyd.service"
  cp "$work/root/lib/systemd/system/rsakeyd.socket" "$work/units/"
  systemd-analyze verify --man=no "$work/units/rsakeyd.socket" "$work/units/rsakeyd.service" ||
    fail "systemd-analyze verify refuses rsakeyd's units"
  systemd-analyze security --offline=yes --threshold=10 "$work/units/rsakeyd.service" >"$work/units/security.txt" ||
    fail "rsakeyd.service's exposure is above 1.0: $(tail -n 1 "$work/units/security.txt")"
fi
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
# A maintainer script as dpkg runs it for the unpacked root (deb-systemd-helper wants dpkg's
# variables); there, without systemd running, none of them starts, stops or reloads anything.
maintainer_script() {
  local script=$1
  shift
  DPKG_ROOT=$work/root DPKG_MAINTSCRIPT_PACKAGE=rsakeyd DPKG_MAINTSCRIPT_NAME=$script \
    sh "$work/rsakeyd.control/$script" "$@" >/dev/null
}
maintainer_script postinst configure
grep -q '^rsakeyd:x:[0-9]*:[0-9]*:rsaapi key server:' "$work/root/etc/passwd" ||
  fail "postinst made no user rsakeyd"
grep -q '^rsaapi:x:[0-9]*:' "$work/root/etc/group" || fail "postinst made no group rsaapi"

# A defaults file that still sets the old variable, which the unit no longer reads, is named.
defaults=$work/root/etc/default/rsakeyd
cp "$defaults" "$work/rsakeyd.default"
echo 'RSAKEYD_ALLOW=--allow-gid rsaapi' >>"$defaults"
maintainer_script postinst configure "$version" 2>"$work/postinst.err"
grep -q 'sets RSAKEYD_ALLOW, which the unit no longer reads: move its value to RSAKEYD_OPTIONS' \
  "$work/postinst.err" || fail "postinst does not name RSAKEYD_ALLOW: $(cat "$work/postinst.err")"
cp "$work/rsakeyd.default" "$defaults"
maintainer_script postinst configure "$version" 2>"$work/postinst.err"
[ ! -s "$work/postinst.err" ] || fail "postinst complains of the packaged defaults: $(cat "$work/postinst.err")"

echo "-- rsakeyd's units: install, enable, remove, reinstall, purge"
# What systemctl enable makes for the units ([Install]), what deb-systemd-helper keeps of them,
# and the masks of a removal.
socket_link=etc/systemd/system/sockets.target.wants/rsakeyd.socket
service_link=etc/systemd/system/multi-user.target.wants/rsakeyd.service
helper_state=var/lib/systemd/deb-systemd-helper-enabled
# Every file or link of the root that is about rsakeyd's units, outside the package's own files.
unit_traces() {
  (cd "$work/root" && find etc/systemd var/lib/systemd -name '*rsakeyd*' 2>/dev/null | sort)
}
no_link() { [ ! -L "$work/root/$1" ] || fail "$2: /$1 exists"; }
remove_units() { rm "$work/root"/lib/systemd/system/rsakeyd.{service,socket}; }
install_units() { dpkg-deb -x "$keyd_deb" "$work/root"; }
# Installed: nothing enabled, but the links an enable would make are recorded for the purge.
no_link "$socket_link" "the install enabled the socket"
no_link "$service_link" "the install enabled the service"
grep -qx "/$socket_link" "$work/root/$helper_state/rsakeyd.socket.dsh-also" ||
  fail "the postinst did not record rsakeyd.socket's link for deb-systemd-helper"
grep -qx "/$service_link" "$work/root/$helper_state/rsakeyd.service.dsh-also" ||
  fail "the postinst did not record rsakeyd.service's link for deb-systemd-helper"
# The administrator enables the socket, as the procedure says.
systemctl --root="$work/root" --quiet enable rsakeyd.socket
[ -L "$work/root/$socket_link" ] || fail "systemctl enable rsakeyd.socket made no /$socket_link"
# Removed, not purged: the units are masked, the administrator's enablement stays for a
# reinstall, which takes the mask away and keeps the socket enabled and the service not.
maintainer_script prerm remove
remove_units
maintainer_script postrm remove
[ "$(readlink "$work/root/etc/systemd/system/rsakeyd.socket")" = /dev/null ] ||
  fail "the postrm of a removal did not mask rsakeyd.socket"
install_units
maintainer_script postinst configure "$version"
if [ -e "$work/root/etc/systemd/system/rsakeyd.socket" ] || [ -L "$work/root/etc/systemd/system/rsakeyd.socket" ]; then
  fail "the reinstall left rsakeyd.socket masked"
fi
[ -L "$work/root/$socket_link" ] || fail "the reinstall lost the socket's enablement"
no_link "$service_link" "the reinstall enabled the service"
# Purged, with the service enabled too: nothing of the units is left, and a new install enables
# nothing.
systemctl --root="$work/root" --quiet enable rsakeyd.service
maintainer_script prerm remove
remove_units
maintainer_script postrm remove
maintainer_script postrm purge
traces=$(unit_traces)
[ -z "$traces" ] || fail "the purge left these behind:"$'\n'"$traces"
install_units
maintainer_script postinst configure
no_link "$socket_link" "the install after a purge enabled the socket"
no_link "$service_link" "the install after a purge enabled the service"

echo "-- dependencies"
library_depends=$(dpkg-deb -f "$debs"/librsaapi1_*.deb Depends)
for package in libssl3 libace- libsnacc; do
  [[ $library_depends == *"$package"* ]] || fail "librsaapi1 does not depend on $package: $library_depends"
done
rsapw_depends=$(dpkg-deb -f "$debs"/rsapw_*.deb Depends)
[[ $rsapw_depends == *"librsaapi1 (= "* ]] || fail "rsapw does not depend on librsaapi1: $rsapw_depends"
keyd_depends=$(dpkg-deb -f "$keyd_deb" Depends)
# procps for /bin/kill, with which the unit's reload signals the server.
for package in "librsaapi1 (= " libssl3 libace- libsnacc libsystemd0 adduser procps; do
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
private_exponent=$(openssl rsa -in "$pem" -noout -text |
  sed -n '/^privateExponent:/,/^prime1:/p' | sed '1d;$d' | tr -d ' :\n')

# LD_LIBRARY_PATH stands for the system's search path, which finds the library installed; it
# names only the library's folder, so the platform libraries come from the library's run path
# (the linker reads it too), as they do installed.
run() { LD_LIBRARY_PATH=$caller_libdir "$@" "$modulus" "$exponent" "$private_exponent"; }
# A caller's program loads the platform libraries from the private folder, and no other.
loads_private_platform() {
  LD_LIBRARY_PATH=$caller_libdir ldd "$1" >"$work/caller.ldd"
  platform_from "$work/caller.ldd" "$caller" "$platform_libraries" "$(basename "$1")"
}

echo "-- plain flags"
"$cxx" -std=c++17 -I"$caller/usr/include" "$root/tests/consumer/consumer.cpp" \
  -L"$caller_libdir" -lrsaapi -o "$work/consumer_plain"
loads_private_platform "$work/consumer_plain"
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
"$cxx" -std=c++17 "$root/tests/consumer/consumer.cpp" -o "$work/consumer_pc" $pc_flags
run "$work/consumer_pc"
unset PKG_CONFIG_LIBDIR

echo "-- the packaged example caller, with the README's pkg-config line"
# The line the README gives (the example calls OpenSSL itself), with the package's file first
# and its prefix moved to the unpacked tree.
pc_line=(pkg-config --cflags --libs rsaapi libcrypto)
grep -qF "${pc_line[*]}" "$root/README.md" || fail "the README does not give '${pc_line[*]}'"
# shellcheck disable=SC2046
"$cxx" -std=c++17 "$caller/$example" -o "$work/example" \
  $(PKG_CONFIG_PATH=$caller_libdir/pkgconfig pkg-config --define-variable=prefix="$caller/usr" \
      "${pc_line[@]:1}")
loads_private_platform "$work/example"
LD_LIBRARY_PATH=$caller_libdir "$work/example" 'packaged example' 1024 >"$work/example.out" ||
  fail "the packaged example caller failed: $(cat "$work/example.out")"
grep -qx 'round trip: exact' "$work/example.out" ||
  fail "the packaged example caller's round trip is not exact: $(cat "$work/example.out")"

echo "-- find_package"
cmake -S "$root/tests/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$caller/usr" \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
loads_private_platform "$work/cmake-build/consumer"
run "$work/cmake-build/consumer"

echo "-- rsapw"
export LD_LIBRARY_PATH=$libdir
# The unpacked program runs on the unpacked library, not on one from elsewhere, and on the
# platform libraries its run path finds.
ldd "$usr/bin/rsapw" >"$work/rsapw.ldd"
grep -q "librsaapi.so.1 => $libdir/" "$work/rsapw.ldd" || fail "rsapw does not load the unpacked library"
platform_from "$work/rsapw.ldd" "$work/root" "$platform_libraries" rsapw
"$usr/bin/rsapw" keygen --bits 2048 --out "$work/key.pem"
password='packaged password'
text=$(printf '%s\n' "$password" | "$usr/bin/rsapw" encrypt --key "$work/key.pem")
back=$("$usr/bin/rsapw" decrypt --key "$work/key.pem" "$text")
[ "$back" = "$password" ] || fail "rsapw round trip is not exact"
echo "rsapw: round trip exact"

echo "-- rsakeyd"
ldd "$usr/sbin/rsakeyd" >"$work/rsakeyd.ldd"
# It speaks the wire itself (linked in), so of the platform it loads the message library alone.
platform_from "$work/rsakeyd.ldd" "$work/root" platform_messages rsakeyd
if grep -q 'libplatform_command\.so' "$work/rsakeyd.ldd"; then
  fail "rsakeyd loads the command channel, which it does not use: $(cat "$work/rsakeyd.ldd")"
fi
help=$("$usr/sbin/rsakeyd" --help) || fail "rsakeyd --help failed"
[[ $help == *"Usage: rsakeyd"* && $help == *"--allow-uid"* ]] || fail "rsakeyd --help: $help"
echo "rsakeyd: starts"
