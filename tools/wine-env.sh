# Sourced by the Windows build and test scripts: wine with a prefix of this
# checkout's own in build-win/ (so that stopping its wine server never stops
# the wine of another checkout or user), quiet, and without downloads of
# wine's optional runtimes. TBQ_WINEPREFIX names another prefix.
tbq_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${TBQ_WINEPREFIX:-$tbq_root/build-win/wine}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

# Makes the prefix when needed and starts the wine server and wine's own
# services detached from our output (a build or test runner would otherwise
# wait for them to close it).
wine_start() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine: preparing the prefix"
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 </dev/null || true
  fi
  wineserver -p >/dev/null 2>&1 </dev/null || true
  wine cmd /c exit >/dev/null 2>&1 </dev/null || true
  if [ ! -f "$WINEPREFIX/.tbq-settings" ]; then
    # Windows on the virtual display are not left to a window manager (there
    # is none: wine would wait for one each time a window goes), and there is
    # no sound device to look for.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 </dev/null || true
    wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d '' /f >/dev/null 2>&1 </dev/null || true
    touch "$WINEPREFIX/.tbq-settings"
  fi
}

wine_stop() {
  wineserver -k >/dev/null 2>&1 || true
}
