#!/usr/bin/env bash
# wine_prefix.sh SETTINGS make|end: the fixture windows_wine. make: the build's 32-bit Wine prefix,
# made when it is not there (test discovery may have made it as ctest started), under a lock, and
# checked; end: its Wine server stopped and the prefix removed, so the next run makes it afresh.
# Every wait is bounded.
# shellcheck source=tests/windows/check_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"
export WINEPREFIX=$wine_prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

end_prefix() {
  if [ -e "$WINEPREFIX" ]; then
    timeout 60 wineserver -k 2>/dev/null || true
    timeout 60 wineserver --wait 2>/dev/null || true
    rm -rf "$WINEPREFIX"
  fi
}

case $step in
  make)
    mkdir -p "$(dirname "$WINEPREFIX")"
    exec 9>"$WINEPREFIX.lock"
    flock -w 300 9 || fail "the Wine prefix $WINEPREFIX stayed locked for 300 s"
    if [ ! -e "$WINEPREFIX/system.reg" ]; then
      end_prefix
      log=$check_dir/wineboot.log
      if ! timeout 240 wineboot --init >"$log" 2>&1 || ! timeout 60 wineserver --wait; then
        tail -n 20 "$log" >&2
        end_prefix
        fail "wineboot could not make the Wine prefix $WINEPREFIX (log: $log)"
      fi
    fi
    grep -q '^#arch=win32' "$WINEPREFIX/system.reg" ||
      fail "the Wine prefix $WINEPREFIX is not a 32-bit one"
    echo "-- Wine prefix: $WINEPREFIX ($(wine --version))"
    ;;
  end)
    end_prefix
    ;;
  *)
    fail "usage: wine_prefix.sh SETTINGS make|end"
    ;;
esac
