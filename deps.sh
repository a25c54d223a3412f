#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing:
#   ./deps.sh           what the build needs
#   ./deps.sh --tests   also what only the tests need (a virtual X display and
#                       a window manager for the window tests, strace to hold
#                       a write to the disk)
# When another package manager is running (a new machine's first automatic
# update, say), it waits a bounded time for it (TBQ_APT_WAIT seconds, default
# 600) and then says which program holds it; a TBQ_APT_WAIT that is no such
# wait is said, and nothing runs, even when nothing is missing.
set -euo pipefail
source "$(dirname "$0")/tools/apt.sh"
apt_wait_valid || exit 1
pkgs=(g++ cmake ninja-build pkg-config libsdl2-dev libgtest-dev nlohmann-json3-dev zlib1g-dev libpng-dev iproute2 util-linux)
if [ "${1:-}" = "--tests" ]; then
  pkgs+=(xvfb xauth x11-utils openbox strace)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt_get update
  apt_get install -y "${missing[@]}"
fi
