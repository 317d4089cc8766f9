#!/usr/bin/env bash
# The library as a 32-bit Windows DLL, built on this Debian machine with MinGW-w64 (i686) and
# tested under Wine: its dependencies (libcrypto, the core ACE library, the Snacc C++ runtime,
# GoogleTest) are built from Debian's own source packages of the same versions as Debian's binary
# packages, once, into a cache outside the source tree keyed by name and version; then one ctest
# run of the Windows build checks it all, each check a test with its fixtures
# (tests/windows/checks.cmake): the test suite under Wine in a prefix of its own (the DLL's export
# table and its library entry included), the example, a caller built against the installed DLL and
# its import library, the ZIP package when the Snacc runtime is the real one, and the end-to-end
# run of the installed DLL against rsakeyd on Linux over TLS.
#
# Usage: scripts/windows-check.sh
# Environment:
#   XDG_CACHE_HOME               the dependency cache is ${XDG_CACHE_HOME:-$HOME/.cache}/rsaapi-mingw
#   RSAAPI_MINGW_SNACC_PREFIX    a Snacc C++ runtime already built for the target (include/snacc/c++,
#                                lib/libasn1c++.a, and its licence notice in share/licenses/snacc),
#                                used instead of building one
#   RSAAPI_MINGW_SNACC_SOURCE    an unpacked Snacc 1.3.1 source tree to build the runtime from, when
#                                no prefix is given
#   RSAAPI_MINGW_SNACC_ARCHIVE   Snacc 1.3.1's source archive (snacc-1.3.1.tar.gz, checked against
#                                its sha256), unpacked into the cache and built as a source tree,
#                                when neither of the two above is given; else Debian's source
#                                package, when the archive serves it; else the test tree's runtime
#                                (tests only, no package)
#   RSAAPI_WINDOWS_JOBS          parallel jobs of the builds (default: the cores, at most 6)
#   RSAAPI_LINUX_BUILD           a configured Linux build of this tree whose rsakeyd and rsapw the
#                                end-to-end run uses (built there if need be); else one of its own
# Runs as root (or with sudo): it installs the packages it needs, adds the i386 architecture for
# wine32, and adds deb-src entries for the suites of the machine's Debian sources.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"

triplet=i686-w64-mingw32
jobs=$(nproc)
if [ "$jobs" -gt 6 ]; then
  jobs=6
fi
# RSAAPI_WINDOWS_JOBS bounds the parallel jobs on a machine shared with others.
jobs=${RSAAPI_WINDOWS_JOBS:-$jobs}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/rsaapi-mingw
build=$root/build/windows
toolchain=$root/cmake/mingw-w64-i686.cmake
mkdir -p "$cache/logs"

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

# Durations of the steps, printed at the end.
timings=()
step_name=""
step_start=0
step() {
  finish_step
  step_name=$1
  step_start=$(date +%s)
  echo "== $step_name"
}
finish_step() {
  if [ -n "$step_name" ]; then
    local seconds=$(($(date +%s) - step_start))
    timings+=("$(printf '%5ss  %s' "$seconds" "$step_name")")
    echo "== $step_name: ${seconds}s"
  fi
  step_name=""
}

# run_logged LOG COMMAND...: runs a long command with its output in LOG; on failure shows its end.
run_logged() {
  local log=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "failed: $* (the whole output is in $log)" >&2
    return 1
  fi
}

# Snacc 1.3.1 as its upstream released it: the one source archive this check accepts.
snacc_archive_sha256=1f4ac762d12613bdb926332ee117afe2d73310c8615ddff5f0a87b3ace55ab2d
snacc_archive_tree=""
if [ -n "${RSAAPI_MINGW_SNACC_ARCHIVE:-}" ] && [ -z "${RSAAPI_MINGW_SNACC_PREFIX:-}" ] &&
    [ -z "${RSAAPI_MINGW_SNACC_SOURCE:-}" ]; then
  step "Snacc source archive"
  archive_sum=$(sha256sum <"$RSAAPI_MINGW_SNACC_ARCHIVE" | cut -d' ' -f1) ||
    { echo "RSAAPI_MINGW_SNACC_ARCHIVE: cannot read $RSAAPI_MINGW_SNACC_ARCHIVE" >&2; exit 1; }
  if [ "$archive_sum" != "$snacc_archive_sha256" ]; then
    echo "RSAAPI_MINGW_SNACC_ARCHIVE: $RSAAPI_MINGW_SNACC_ARCHIVE has sha256 $archive_sum," \
      "not Snacc 1.3.1's $snacc_archive_sha256: refused" >&2
    exit 1
  fi
  # Unpacked once into the cache, keyed by the sum: the same tree, so the same runtime build.
  unpacked_archive=$cache/snacc-archive-${archive_sum:0:16}
  if [ ! -e "$unpacked_archive/.complete" ]; then
    rm -rf "$unpacked_archive" "$unpacked_archive.partial"
    mkdir -p "$unpacked_archive.partial"
    tar -xzf "$RSAAPI_MINGW_SNACC_ARCHIVE" -C "$unpacked_archive.partial"
    touch "$unpacked_archive.partial/.complete"
    mv "$unpacked_archive.partial" "$unpacked_archive"
  fi
  snacc_archive_tree=$(find "$unpacked_archive" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  [ -e "$snacc_archive_tree/c++-lib" ] ||
    { echo "RSAAPI_MINGW_SNACC_ARCHIVE: no Snacc source tree (c++-lib) in $unpacked_archive" >&2; exit 1; }
  echo "-- Snacc 1.3.1 source archive $RSAAPI_MINGW_SNACC_ARCHIVE: sha256 as expected," \
    "unpacked in $snacc_archive_tree"
fi

step "packages"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  # wine32, the 32-bit half of Wine, is an i386 package.
  "${sudo[@]}" dpkg --add-architecture i386
  "${sudo[@]}" apt-get update -qq
fi
ensure_packages cmake make pkg-config g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32 \
  dpkg-dev perl openssl
# rsakeyd and rsapw for Linux, which the end-to-end run talks to.
ensure_packages "${RSAAPI_BUILD_PACKAGES[@]}"

# The Debian source package and version behind a binary package's candidate: "NAME VERSION".
source_of() {
  apt-cache show --no-all-versions "$1" | awk '
    /^Package:/ { name = $2 }
    /^Version:/ { version = $2 }
    /^Source:/ { name = $2; if ($3 != "") { version = substr($3, 2, length($3) - 2) } }
    END { print name, version }'
}

# Adds deb-src entries for the suites of the machine's Debian sources, once: each "deb" entry of
# a Debian archive, in either format, as "deb-src".
ensure_deb_src() {
  if apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
    return 0
  fi
  local stanzas=/etc/apt/sources.list.d/rsaapi-deb-src.sources
  local lines=/etc/apt/sources.list.d/rsaapi-deb-src.list
  echo "-- adding deb-src entries for the Debian suites in use ($stanzas, $lines)"
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -e "$file" ] && [ "$file" != "$stanzas" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n" }
      {
        n = split($0, line, "\n"); deb = 0; debian = 0
        for (i = 1; i <= n; i++) {
          if (line[i] ~ /^Types:/) {
            m = split(line[i], type, /[ \t]+/)
            for (j = 2; j <= m; j++) if (type[j] == "deb") deb = 1
          }
          if (line[i] ~ /^URIs:.*debian/) debian = 1
        }
        if (!deb || !debian) next
        for (i = 1; i <= n; i++) {
          if (line[i] ~ /^#/) continue
          print (line[i] ~ /^Types:/ ? "Types: deb-src" : line[i])
        }
        print ""
      }' "$file"
  done | "${sudo[@]}" tee "$stanzas" >/dev/null
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$file" ] && [ "$file" != "$lines" ] || continue
    sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' "$file"
  done | "${sudo[@]}" tee "$lines" >/dev/null
  "${sudo[@]}" apt-get update -qq
}

# Versions of a source package, newest first, whose binary package BINARY is also in the archive.
fallback_versions() {
  local source=$1 binary=$2
  local binaries
  binaries=$(apt-cache madison "$binary" | awk -F'|' '{ gsub(/ /, "", $2); print $2 }')
  apt-cache showsrc "$source" | awk '/^Version:/ { print $2 }' | sort -u | while read -r version; do
    if grep -qxF "$version" <<<"$binaries"; then
      echo "$version"
    fi
  done | sort -r -V
}

# fetch_source NAME VERSION DIR: unpacks Debian's source package into DIR; fails when the archive
# cannot serve it.
fetch_source() {
  local name=$1 version=$2 dir=$3
  ensure_deb_src
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && apt-get source -qq --only-source "$name=$version" >"$cache/logs/$name-$version.fetch.log" 2>&1)
}

# Each dependency: build_NAME SOURCE_DIR PREFIX builds and installs it. dependency BINARY builds
# the source of Debian's binary package BINARY unless its version is cached, and sets
# prefix_<source name> to its install prefix.
dependency() {
  local binary=$1
  local source version
  read -r source version < <(source_of "$binary")
  local candidates=("$version")
  local tried=""
  # The cache entry names the recipe it was built with: a changed build function builds anew.
  local recipe
  recipe=$(declare -f "build_${source//-/_}" | sha256sum | cut -c1-16)
  for attempt in 1 2; do
    for version in "${candidates[@]}"; do
      local prefix=$cache/$source-$version
      if [ "$(cat "$prefix/.complete" 2>/dev/null)" = "$recipe" ]; then
        echo "-- $source $version: cached in $prefix"
        printf -v "prefix_${source//-/_}" '%s' "$prefix"
        return 0
      fi
      case " $tried " in *" $version "*) continue ;; esac
      tried="$tried $version"
      local work=$cache/build/$source-$version
      if ! fetch_source "$source" "$version" "$work"; then
        echo "-- $source $version: the archive cannot serve its source" \
          "($(grep -m1 -o 'Failed to fetch [^ ]*' "$cache/logs/$source-$version.fetch.log" || echo 'see the fetch log'))"
        continue
      fi
      echo "-- $source $version: building from Debian's source into $prefix"
      local log=$cache/logs/$source-$version.log
      : >"$log"
      rm -rf "$prefix"
      local srcdir
      srcdir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
      # A source that was had but does not build stops the check, also when the caller tests
      # the result (where errexit does not hold).
      "build_${source//-/_}" "$srcdir" "$prefix" "$log" || exit 1
      echo "$recipe" >"$prefix/.complete"
      rm -rf "$work"
      printf -v "prefix_${source//-/_}" '%s' "$prefix"
      return 0
    done
    if [ "$attempt" -eq 2 ]; then
      break
    fi
    # The candidate's source cannot be had: the other versions, newest first, that Debian also
    # ships as binary packages from the sources in use.
    mapfile -t candidates < <(fallback_versions "$source" "$binary" | grep -vxF "${version}")
    if [ ${#candidates[@]} -eq 0 ]; then
      break
    fi
    echo "-- $source: trying the other versions that Debian ships here: ${candidates[*]}"
  done
  echo "no source of $source that Debian serves could be built (logs in $cache/logs)" >&2
  return 1
}

# libcrypto and libssl (the command channel's TLS transport) as the DLLs OpenSSL ships on Windows,
# libcrypto-3.dll and libssl-3.dll, with their import libraries: their own library entry frees a
# thread's state when the thread ends, and once initialised they pin themselves in the process, so
# that their exit handler never outlives their code and nothing of theirs is made again each time
# our DLLs load. DSO support stays in, as the pinning needs it. Debian's pic.patch makes the x86
# assembly use ELF GOT relocations, which COFF cannot represent, so it is built without assembly
# (no-asm) instead of being patched. Their licence goes into the prefix for the package's notices.
# Only the DLLs (the Makefile's SHLIBS) are made: build_libs would compile every source a second
# time for the static libraries, which nothing here links.
build_openssl() {
  local src=$1 prefix=$2 log=$3 shlibs
  (cd "$src" &&
    run_logged "$log" env CC=$triplet-gcc-posix AR=$triplet-ar RANLIB=$triplet-ranlib \
      RC=$triplet-windres ./Configure mingw --prefix="$prefix" --libdir=lib shared no-asm \
      no-tests no-module no-engine &&
    run_logged "$log" make -j"$jobs" build_generated) || return 1
  shlibs=$(sed -n 's/^SHLIBS=//p' "$src/Makefile")
  if [ -z "$shlibs" ]; then
    echo "OpenSSL's Makefile names no DLLs (SHLIBS) to make" >&2
    return 1
  fi
  # shellcheck disable=SC2086 # the Makefile's DLLs, a word each
  (cd "$src" && run_logged "$log" make -j"$jobs" $shlibs) || return 1
  mkdir -p "$prefix/lib" "$prefix/bin" "$prefix/include" "$prefix/share/licenses/openssl"
  cp "$src/libcrypto.dll.a" "$src/libssl.dll.a" "$prefix/lib/"
  cp "$src/libcrypto-3.dll" "$src/libssl-3.dll" "$prefix/bin/"
  cp -r "$src/include/openssl" "$prefix/include/"
  cp "$src/LICENSE.txt" "$prefix/share/licenses/openssl/LICENSE.txt"
}

# The core ACE library (ace/), static, with ACE's own MPC-generated makefile and its MinGW platform
# settings; ACE_AS_STATIC_LIBS goes into the installed config.h, so callers need no flag. Its
# inline functions are compiled once, in the library (inline = 0, and ACE_NO_INLINE in config.h,
# so that callers see the same declarations): a third less of the build's time.
build_ace() {
  local src=$1 prefix=$2 log=$3
  cat >"$src/ace/config.h" <<'EOF'
// The core ACE library for 32-bit Windows, built as a static library whose inline functions are
// compiled once, in the library.
#ifndef ACE_AS_STATIC_LIBS
#  define ACE_AS_STATIC_LIBS 1
#endif
#ifndef ACE_NO_INLINE
#  define ACE_NO_INLINE 1
#endif
#include "ace/config-win32.h"
EOF
  cat >"$src/include/makeinclude/platform_macros.GNU" <<EOF
CROSS_COMPILE = $triplet-
static_libs_only = 1
debug = 0
optimize = 1
inline = 0
ssl = 0
include \$(ACE_ROOT)/include/makeinclude/platform_mingw32.GNU
CC = $triplet-gcc-posix
CXX = $triplet-g++-posix
DLD = \$(CXX)
LD = \$(CXX)
EOF
  (cd "$src/ace" && export ACE_ROOT=$src MPC_ROOT=$src/MPC &&
    run_logged "$log" perl "$src/bin/mpc.pl" -type gnuace -static ace.mpc &&
    run_logged "$log" make -f GNUmakefile.ACE -j"$jobs" &&
    run_logged "$log" make -f GNUmakefile.ACE install INSTALL_PREFIX="$prefix") || return 1
  mkdir -p "$prefix/share/licenses/ace"
  cp "$src/COPYING" "$prefix/share/licenses/ace/COPYING"
}

# The Snacc C++ runtime (c++-lib) only, static, with the package's own autoconf build. The
# compiler is the build machine's (Debian's snacc): make would otherwise cross-build it.
# ac_cv_type_uid_t=yes: MinGW has no uid_t, and snaccconfig.h would otherwise define uid_t and
# gid_t as macros, which break ACE's headers included after it. c++-lib's install leaves out
# snacc.h, policy.h and snaccconfig.h, which asn-config.h needs: the top level installs them.
build_snacc() {
  local src=$1 prefix=$2 log=$3
  ensure_packages autoconf automake libtool bison flex snacc
  (cd "$src" &&
    if [ ! -x configure ]; then run_logged "$log" autoreconf -fi; fi &&
    run_logged "$log" ./configure --host=$triplet --prefix="$prefix" --disable-shared \
      --enable-static CC=$triplet-gcc-posix CXX=$triplet-g++-posix ac_cv_type_uid_t=yes &&
    run_logged "$log" make -C c++-lib -j"$jobs" SNACC=/usr/bin/snacc &&
    run_logged "$log" make -C c++-lib install SNACC=/usr/bin/snacc &&
    run_logged "$log" make install-cxxpkgincludeHEADERS) || return 1
  local header
  for header in asn-incl.h snacc.h policy.h snaccconfig.h; do
    if [ ! -e "$prefix/include/snacc/c++/$header" ]; then
      echo "the Snacc build installed no include/snacc/c++/$header under $prefix (log: $log)" >&2
      return 1
    fi
  done
  if [ ! -e "$prefix/lib/libasn1c++.a" ]; then
    echo "the Snacc build installed no lib/libasn1c++.a under $prefix (log: $log)" >&2
    return 1
  fi
  # The runtime's own notice, which its sources carry at their head, and the package's COPYING.
  mkdir -p "$prefix/share/licenses/snacc"
  cp "$src/COPYING" "$prefix/share/licenses/snacc/COPYING"
  sed -n '1,/^\/\/ \$Header/p' "$src/c++-lib/inc/asn-incl.h" | sed '$d' \
    >"$prefix/share/licenses/snacc/c++-lib-notice.txt"
}

build_googletest() {
  local src=$1 prefix=$2 log=$3
  run_logged "$log" cmake -S "$src" -B "$src/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=ON \
    -DCMAKE_INSTALL_PREFIX="$prefix"
  run_logged "$log" cmake --build "$src/build" --parallel "$jobs"
  run_logged "$log" cmake --install "$src/build"
}

step "dependency: OpenSSL (libcrypto)"
dependency libssl-dev
step "dependency: ACE (core library)"
dependency libace-dev
step "dependency: Snacc (C++ runtime)"
# Three ways, in this order: a runtime already built for the target; one built from an unpacked
# Snacc 1.3.1 source tree (given, or unpacked from the source archive), or from Debian's source
# package when the archive serves it; otherwise the test tree's own runtime (tests/snacc_runtime),
# for this test run only: it makes no package.
snacc_runtime=""
snacc_options=()
snacc_source=${RSAAPI_MINGW_SNACC_SOURCE:-$snacc_archive_tree}
if [ -n "${RSAAPI_MINGW_SNACC_PREFIX:-}" ]; then
  snacc_runtime="the runtime given in RSAAPI_MINGW_SNACC_PREFIX, $RSAAPI_MINGW_SNACC_PREFIX"
  prefix_snacc=$RSAAPI_MINGW_SNACC_PREFIX
elif [ -n "$snacc_source" ]; then
  source_tree=$(cd "$snacc_source" && pwd)
  recipe=$( (declare -f build_snacc; echo "$source_tree") | sha256sum | cut -c1-16)
  prefix_snacc=$cache/snacc-source-$recipe
  if [ "$(cat "$prefix_snacc/.complete" 2>/dev/null)" != "$recipe" ]; then
    echo "-- Snacc: building the source tree $source_tree into $prefix_snacc"
    work=$cache/build/snacc-source-$recipe
    rm -rf "$work" "$prefix_snacc"
    mkdir -p "$work"
    cp -a "$source_tree/." "$work/"
    : >"$cache/logs/snacc-source.log"
    build_snacc "$work" "$prefix_snacc" "$cache/logs/snacc-source.log" || exit 1
    echo "$recipe" >"$prefix_snacc/.complete"
    rm -rf "$work"
  fi
  snacc_runtime="Snacc's own runtime, built from the source tree $source_tree"
  if [ -n "$snacc_archive_tree" ]; then
    snacc_runtime="$snacc_runtime (the archive $RSAAPI_MINGW_SNACC_ARCHIVE)"
  fi
elif dependency libsnacc-dev; then
  snacc_runtime="Snacc's own runtime, built from Debian's source package"
else
  # Debian's headers of the runtime, which the test tree's runtime is compiled against.
  snacc_headers=$(dirname "$(dpkg -L libsnacc-dev | grep '/c++/asn-incl\.h$' | head -n 1)")
  useful_types=$(dpkg -L snacc libsnacc-dev 2>/dev/null | grep '/asn-useful\.asn1$' | head -n 1 || true)
  snacc_options=(-DRSAAPI_SNACC_TEST_RUNTIME=ON "-DSnacc_INCLUDE_DIR=$snacc_headers"
    "-DSnacc_USEFUL_TYPES=$useful_types")
  prefix_snacc=""
  snacc_runtime="the TEST-ONLY runtime of tests/snacc_runtime, with Debian's headers in $snacc_headers"
fi
say_snacc_runtime() {
  echo "======================================================================================"
  echo "== Snacc runtime of this run: $snacc_runtime"
  if [ ${#snacc_options[@]} -ne 0 ]; then
    echo "== No Snacc runtime built for the target is at hand (RSAAPI_MINGW_SNACC_PREFIX,"
    echo "== RSAAPI_MINGW_SNACC_SOURCE, RSAAPI_MINGW_SNACC_ARCHIVE, Debian's source package): the"
    echo "== tests run with the test tree's runtime, and this run makes NO Windows package."
  fi
  echo "======================================================================================"
}
say_snacc_runtime
step "dependency: GoogleTest"
dependency libgtest-dev

# A scratch folder of this run for the certificates, removed at the end. The Wine prefix and the
# key servers belong to the ctest run's fixtures and end with their cleanup tests; when the run
# stops or fails before those, the exit trap ends them as well.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/rsaapi-windows.XXXXXX")
settings=$build/check/settings.sh
ctest_pid=""
end_run() {
  # A ctest run still going (the check was stopped): SIGTERM, at most 30 s, then SIGKILL.
  if [ -n "$ctest_pid" ] && kill -0 "$ctest_pid" 2>/dev/null; then
    kill -TERM "$ctest_pid" 2>/dev/null || true
    timeout 30 tail --pid="$ctest_pid" -f /dev/null || kill -KILL "$ctest_pid" 2>/dev/null || true
    wait "$ctest_pid" 2>/dev/null || true
  fi
  if [ -e "$settings" ]; then
    bash "$root/tests/windows/end_to_end.sh" "$settings" stop || true
    bash "$root/tests/windows/wine_prefix.sh" "$settings" end || true
  fi
  rm -rf "$scratch"
}
trap end_run EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
windows_path() { echo "Z:${1//\//\\}"; }

step "rsakeyd and rsapw for Linux, which the end-to-end run talks to"
# RSAAPI_LINUX_BUILD names a Linux build of this tree that is configured already (the test
# command's plain build); else a build of the two programs of its own.
if [ -n "${RSAAPI_LINUX_BUILD:-}" ]; then
  linux_build=$(cd "$RSAAPI_LINUX_BUILD" && pwd)
else
  linux_build=$root/build/windows-e2e-linux
  run_logged "$cache/logs/e2e-linux-build.log" cmake -S "$root" -B "$linux_build" \
    -DCMAKE_BUILD_TYPE=Release -DRSAAPI_BUILD_TESTS=OFF -DRSAAPI_BUILD_EXAMPLES=OFF \
    -DRSAAPI_BUILD_BENCHMARKS=OFF
fi
run_logged "$cache/logs/e2e-linux-build.log" cmake --build "$linux_build" --parallel "$jobs" \
  --target rsakeyd rsapw
rsakeyd=$linux_build/tools/rsakeyd/rsakeyd
rsapw=$linux_build/tools/rsapw/rsapw
[ -x "$rsakeyd" ] && [ -x "$rsapw" ] || { echo "no rsakeyd and rsapw in $linux_build" >&2; exit 1; }

step "configure and build the DLL and the tests"
find_root="$prefix_openssl;$prefix_ace;$prefix_googletest${prefix_snacc:+;$prefix_snacc}"
# OpenSSL's libraries and the Snacc runtime are looked up anew each time (-U, and the test
# runtime off unless snacc_options turns it on): a build folder kept from a build with other
# libraries, or with the other Snacc runtime, must not keep their paths.
configure_log=$cache/logs/configure.log
: >"$configure_log"
run_logged "$configure_log" env PKG_CONFIG_LIBDIR="$prefix_ace/lib/pkgconfig" \
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  "-DCMAKE_FIND_ROOT_PATH=$find_root" -DOPENSSL_USE_STATIC_LIBS=OFF -ULIB_EAY -USSL_EAY \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRSAAPI_BUILD_TESTS=ON -DRSAAPI_WARNINGS_AS_ERRORS=ON \
  -DRSAAPI_BUILD_TOOLS=OFF -DRSAAPI_BUILD_BENCHMARKS=OFF -USnacc_INCLUDE_DIR -USnacc_LIBRARY \
  -USnacc_USEFUL_TYPES -DRSAAPI_SNACC_TEST_RUNTIME=OFF "${snacc_options[@]}" \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=$(command -v wine)" "-DRSAAPI_LINUX_RSAKEYD=$rsakeyd" \
  "-DRSAAPI_LINUX_RSAPW=$rsapw"
grep -E '^-- (Not on Windows|Found|Snacc)' "$configure_log" || true
cmake --build "$build" --parallel "$jobs"

step "certificates for the TLS tests, made with the openssl tool before Wine starts"
tls=$scratch/tls
mkdir -m 700 "$tls"
# The tests' recipe (tests/support/tls_files.sh), which says what the tool said when it fails.
tls_files=$root/tests/support/tls_files.sh
for authority in ca other_ca; do
  bash "$tls_files" authority "$tls" "$authority" "/O=rsaapi windows check/CN=$authority"
done
bash "$tls_files" leaf "$tls" server ca "/O=rsaapi windows check/CN=127.0.0.1" server
bash "$tls_files" leaf "$tls" other_host ca "/O=rsaapi windows check/CN=keyd.other.example" \
  other_host
bash "$tls_files" leaf "$tls" client ca "/O=rsaapi windows check/CN=windows-client" client
bash "$tls_files" leaf "$tls" foreign_client other_ca "/O=rsaapi windows check/CN=windows-client" \
  client
export RSAAPI_TEST_TLS_DIR
RSAAPI_TEST_TLS_DIR=$(windows_path "$tls")

step "the checks under Wine: ctest (tests/windows/checks.cmake)"
# In the background, so that a stop of the check reaches the trap at once and ends it.
ctest --test-dir "$build" --parallel "$jobs" --output-on-failure --no-tests=error --timeout 600 &
ctest_pid=$!
wait "$ctest_pid"
ctest_pid=""
ctest --test-dir "$build" -R '^windows_export_table$' --no-tests=error --verbose |
  sed -n 's/^[0-9]*: --   \(_Z.*\)$/\1/p' | $triplet-c++filt -n | sed 's/^/-- exported: /'
echo "-- $($triplet-objdump -f "$build/src/librsaapi.dll" | grep -o 'file format .*')"
if [ ${#snacc_options[@]} -ne 0 ]; then
  echo "======================================================================================"
  echo "== NO Windows package: this run links the test-only Snacc runtime (tests/snacc_runtime),"
  echo "== which is never shipped. Give RSAAPI_MINGW_SNACC_PREFIX, RSAAPI_MINGW_SNACC_SOURCE or"
  echo "== RSAAPI_MINGW_SNACC_ARCHIVE."
  echo "======================================================================================"
else
  echo "-- the Windows package: $(find "$build-package" -maxdepth 1 -name 'rsaapi-*-win32.zip')"
fi

finish_step
say_snacc_runtime
echo "== windows check passed; durations:"
printf '%s\n' "${timings[@]}"
