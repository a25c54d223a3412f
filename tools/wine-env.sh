# Sourced by the Windows build and test scripts: wine with a prefix of this
# checkout's own in build-win/ (so that stopping its wine server never stops
# the wine of another checkout or user), quiet, and without downloads of
# wine's optional runtimes. TBQ_WINEPREFIX names another prefix.
tbq_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${TBQ_WINEPREFIX:-$tbq_root/build-win/wine}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
# Wine (8, as Debian builds it) makes its server's folder, with the server's
# socket, as wine-XXXXXX in the temporary folder ($TMPDIR, else /tmp), and
# leaves it there when the server ends. wine_start gives wine a temporary
# folder of its own below that, which wine_stop removes once the server has
# ended.
wine_tmpBase=${TMPDIR:-/tmp}
wine_tmp=""

# Makes the prefix when needed and starts the wine server and wine's own
# services detached from our output (a build or test runner would otherwise
# wait for them to close it). Each step has a time limit, so that a wine that
# hangs (waiting for a window, say) fails the build or the tests with a
# message instead of holding them up for ever.
wine_start() {
  if [ -z "$wine_tmp" ]; then
    wine_tmp=$(mktemp -d "$wine_tmpBase/tbq-wine-XXXXXX") || {
      echo "wine: no temporary folder can be made in $wine_tmpBase: make room there or set TMPDIR to another folder"
      return 1
    }
    export TMPDIR=$wine_tmp
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine: preparing the prefix"
    mkdir -p "$WINEPREFIX"
    timeout 600 wineboot -i >/dev/null 2>&1 </dev/null ||
      echo "wine: preparing the prefix failed or took more than 10 minutes; remove the prefix folder (named by WINEPREFIX) and try again"
  fi
  wineserver -p >/dev/null 2>&1 </dev/null || true
  timeout 300 wine cmd /c exit >/dev/null 2>&1 </dev/null ||
    echo "wine: starting wine's services failed or took more than 5 minutes"
  if [ ! -f "$WINEPREFIX/.tbq-settings" ]; then
    # Windows on the virtual display are not left to a window manager (there
    # is none: wine would wait for one each time a window goes), and there is
    # no sound device to look for.
    if timeout 120 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 </dev/null &&
        timeout 120 wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d '' /f >/dev/null 2>&1 </dev/null; then
      touch "$WINEPREFIX/.tbq-settings"
    else
      echo "wine: the prefix's settings could not be made; they are tried again next time"
    fi
  fi
}

# Ends the wine server (and with it every program of the prefix) and removes
# wine's temporary folder; a server that does not end within 30 s is said.
wine_stop() {
  wineserver -k >/dev/null 2>&1 || true
  timeout 30 wineserver -w >/dev/null 2>&1 </dev/null || echo "wine: the wine server did not end within 30 s"
  if [ -n "$wine_tmp" ]; then
    rm -rf "$wine_tmp"
    wine_tmp=""
    export TMPDIR=$wine_tmpBase
  fi
}
