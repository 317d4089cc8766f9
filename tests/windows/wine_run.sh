#!/bin/sh
# wine_run.sh SETTINGS PROGRAM ARGUMENTS...: a Windows program of this build under Wine, in the
# build's own 32-bit prefix, with the compiler's runtime, OpenSSL's DLLs and the platform DLLs on
# its path. RSAAPI_WINE_DLL_DIRS, Unix folders separated by colons, replaces that path (a caller
# of the installed or packaged DLLs sees only those). The build's emulator
# (tests/windows/checks.cmake); its settings come from the build. A program run before the
# fixture windows_wine (test discovery, as ctest starts) makes the prefix as the fixture does.
set -eu
settings=$1
. "$settings"
shift
if [ ! -e "$wine_prefix/system.reg" ]; then
  bash "$source_dir/tests/windows/wine_prefix.sh" "$settings" make >/dev/null
fi
WINEPATH=$(printf '%s' "${RSAAPI_WINE_DLL_DIRS-$build_dll_dirs}" | tr ':' '\n' |
  sed 's|/|\\|g; s|^|Z:|' | paste -sd ';')
export WINEPATH WINEPREFIX="$wine_prefix" WINEARCH=win32 WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml="
exec "$wine" "$@"
