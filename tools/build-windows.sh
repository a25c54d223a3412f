#!/usr/bin/env bash
# Builds the Windows program and its tests into build-win/ with Debian's
# mingw-w64 cross toolchain.
#
# The Windows libraries the build needs are built once from Debian's own
# sources into a cache outside the clone, reused by later runs when present:
#   - SDL2 from Debian's source package of SDL2 (apt-get source libsdl2),
#   - libpng from Debian's source package of libpng (for the test support),
#   - GoogleTest from the googletest package's sources (/usr/src/googletest),
#   - the JSON header library copied from its Debian package.
# The cache is $TBQ_WIN_CACHE, by default $HOME/.cache/tbq-win.
#
# Usage: [TBQ_ROM=path/to/your.sfc] tools/build-windows.sh [--deps-only]
# With TBQ_ROM the build checks that image and generates the game's native
# code from it, as ./run.sh does for the Linux program.
set -euo pipefail
# TBQ_ROM names a file from where the script was started.
[ -z "${TBQ_ROM:-}" ] || TBQ_ROM=$(realpath -m "$TBQ_ROM")
cd "$(dirname "$0")/.."
root=$PWD
cache=${TBQ_WIN_CACHE:-$HOME/.cache/tbq-win}
prefix=$cache/prefix
export TBQ_WIN_PREFIX=$prefix
toolchain=$root/cmake/mingw-w64.cmake
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

# apt_get: apt-get that waits a bounded time for another package manager.
source "$root/tools/apt.sh"
# A TBQ_APT_WAIT that is no number of seconds is said and stops the build,
# also when nothing is to be installed.
apt_wait_valid || exit 1

# --- Debian packages -------------------------------------------------------
pkgs=(cmake ninja-build pkg-config xz-utils dpkg-dev
      gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
      mingw-w64-x86-64-dev libz-mingw-w64-dev googletest nlohmann-json3-dev
      wine wine64 xvfb xauth iproute2 util-linux)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
apt_updated=0
if [ ${#missing[@]} -gt 0 ]; then
  echo "build-windows: installing ${missing[*]}"
  apt_get update
  apt_updated=1
  apt_get install -y --no-install-recommends "${missing[@]}"
fi

# A source entry for the Debian distribution already configured, so that
# apt-get source works.
ensure_deb_src() {
  if grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -qE 'debian\.org|/debian' "$f" || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" | $SUDO tee -a /etc/apt/sources.list.d/tbq-deb-src.sources >/dev/null
    echo | $SUDO tee -a /etc/apt/sources.list.d/tbq-deb-src.sources >/dev/null
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    grep -E '^[[:space:]]*deb[[:space:]].*(debian\.org|/debian)' "$f" | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' |
      $SUDO tee -a /etc/apt/sources.list.d/tbq-deb-src.list >/dev/null || true
  done
  apt_updated=0
}

# What a failed fetch of the sources needs: the network, once.
sources_need_network() {
  echo "build-windows: the Windows libraries are built once from Debian's source packages, which apt-get" \
    "fetches from the network: connect this PC to the network (or let apt-get reach its mirrors) and run" \
    "tools/build-windows.sh again; later runs reuse the libraries built in $cache"
}

# Fetches and unpacks a Debian source package into $cache/src/NAME.
fetch_source() {
  local srcpkg=$1 dir=$2 rc=0
  [ -d "$dir" ] && return
  ensure_deb_src
  if [ "$apt_updated" -eq 0 ]; then
    # (apt_get has said why already when another package manager held it.)
    apt_get update || rc=$?
    if [ "$rc" -ne 0 ]; then
      [ "$rc" -eq 1 ] || sources_need_network
      exit "$rc"
    fi
    apt_updated=1
  fi
  local dl=$cache/src/dl-$srcpkg
  rm -rf "$dl" && mkdir -p "$dl" && chmod 777 "$dl"
  # The newest version first; when a mirror lacks it (a security update not
  # mirrored, say), an older one of the same distribution.
  local v got=0
  for v in "" $(apt-cache showsrc "$srcpkg" | awk '/^Version:/ {print $2}'); do
    if (cd "$dl" && apt-get source --download-only "$srcpkg${v:+=$v}"); then
      got=1
      break
    fi
    rm -rf "${dl:?}"/*
  done
  if [ $got = 0 ]; then
    echo "build-windows: the Debian source package $srcpkg cannot be fetched"
    sources_need_network
    exit 1
  fi
  dpkg-source -x "$dl"/*.dsc "$dir.tmp"
  mv "$dir.tmp" "$dir"
  rm -rf "$dl"
}

cmake_dep() {
  local name=$1 src=$2
  shift 2
  cmake -S "$src" -B "$cache/build/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
  cmake --build "$cache/build/$name" -j "$jobs"
  cmake --install "$cache/build/$name"
}

mkdir -p "$cache/src" "$cache/build" "$prefix"

if [ ! -f "$prefix/.sdl2-done" ]; then
  echo "build-windows: building SDL2 for Windows from Debian's source package"
  fetch_source libsdl2 "$cache/src/sdl2"
  cmake_dep sdl2 "$cache/src/sdl2" -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TEST=OFF
  touch "$prefix/.sdl2-done"
fi

if [ ! -f "$prefix/.png-done" ]; then
  echo "build-windows: building libpng for Windows from Debian's source package"
  fetch_source libpng1.6 "$cache/src/libpng"
  cmake_dep libpng "$cache/src/libpng" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON
  touch "$prefix/.png-done"
fi

if [ ! -f "$prefix/.gtest-done" ]; then
  echo "build-windows: building GoogleTest for Windows from its Debian sources"
  cmake_dep gtest /usr/src/googletest -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
  touch "$prefix/.gtest-done"
fi

if [ ! -f "$prefix/.json-done" ]; then
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  touch "$prefix/.json-done"
fi

[ "${1:-}" = "--deps-only" ] && exit 0

# --- The project -----------------------------------------------------------
# Tools that the build runs (generators) are Windows programs too: they run
# under wine.
. tools/wine-env.sh
trap wine_stop EXIT
wine_start
extra=()
if [ -n "${TBQ_ROM:-}" ]; then
  extra+=("-DTBQ_ROM=$(realpath -m "$TBQ_ROM")")
fi
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release "${extra[@]}"
cmake --build build-win -j "$jobs"
# The program and the tests find SDL2.dll beside them.
for d in build-win build-win/tests build-win/src; do
  [ -d "$d" ] && cp -u "$prefix/bin/SDL2.dll" "$d/"
done
echo "build-windows: done (build-win/)"
