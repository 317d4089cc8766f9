#!/usr/bin/env bash
# Builds the Debian packages (librsaapi1, librsaapi-dev, rsapw, rsakeyd) with Debian's build
# flags, for the prefix /usr, and checks each with lintian: an error or a warning fails (a tag
# that must stay has an override with its reason in packaging/PACKAGE.lintian-overrides).
# Usage: scripts/package.sh [OUTPUT_DIR [BUILD_DIR]]  (defaults build/packages, build/package)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
ensure_packages "${RSAAPI_BUILD_PACKAGES[@]}" dpkg-dev file binutils lintian

# Files and folders in the packages get Debian's modes (0644, 0755), whatever the caller's umask.
umask 022

output=$(realpath -m "${1:-$root/build/packages}")
build=$(realpath -m "${2:-$root/build/package}")
mkdir -p "$output"

# Debian's own compiler and linker flags, hardening included.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS=$(dpkg-buildflags --get CFLAGS)
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS

echo "== build package"
# Installed for /usr (-DRSAAPI_DEBIAN_LAYOUT=ON), the programs find the library on the system's
# own search path, and the library and the programs find the platform libraries in their private
# folder through their run paths (kept on install, whatever an older build folder has cached);
# the key server's service files go where Debian keeps them.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_SKIP_INSTALL_RPATH=OFF -DRSAAPI_DEBIAN_LAYOUT=ON -DRSAAPI_BUILD_TESTS=OFF \
  -DRSAAPI_BUILD_EXAMPLES=OFF -DRSAAPI_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

echo "== cpack"
rm -f "$output"/*.deb
(cd "$build" && cpack -G DEB -B "$output" >/dev/null)
rm -rf "$output/_CPack_Packages"

echo "== lintian"
status=0
for deb in "$output"/*.deb; do
  # Errors and warnings fail; overridden tags are shown, with their reasons.
  lintian --fail-on error,warning --tag-display-limit 0 --show-overrides "$deb" || status=1
done
if [ "$status" -ne 0 ]; then
  echo "lintian found errors or warnings" >&2
  exit 1
fi
ls -1 "$output"/*.deb
