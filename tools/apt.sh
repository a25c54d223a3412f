# Installing Debian packages for ./deps.sh and tools/build-windows.sh (sourced
# by both): apt-get, through sudo when not root, that waits a bounded time for
# another package manager to let go of its locks (a fresh Debian machine runs
# its first automatic update just when the player starts), and says which
# program holds them when the wait runs out.
#
#   apt_get update
#   apt_get install -y PACKAGE...
#
# TBQ_APT_WAIT: the seconds to wait for the locks (default 600), a whole
# number: apt-get takes a negative one as "wait for ever". At most
# 2147483647 (some 68 years): apt-get reads its lock time-out as a 32-bit
# integer, and a number beyond the shell's integers would not compare.

apt_wait=${TBQ_APT_WAIT:-600}
apt_me=$(basename "$0")
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)
if [ -z "${SUDO+set}" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
fi

# The programs that hold a lock on one of the files named, as "NAME (process
# PID)", separated by commas; nothing when none does. Read from /proc/locks,
# which every user may read, by the files' inode numbers.
apt_lock_holders() {
  local inodes="" f
  for f in "$@"; do
    [ -e "$f" ] && inodes+=" $(stat -c %i "$f")"
  done
  [ -n "$inodes" ] || return 0
  local pid who=""
  for pid in $(awk -v want="$inodes" '
      BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) ok[w[i]] = 1 }
      $2 != "->" { split($6, id, ":"); if (id[3] in ok) print $5 }' /proc/locks | sort -un); do
    who+="${who:+, }$(cat "/proc/$pid/comm" 2>/dev/null || echo "?") (process $pid)"
  done
  printf '%s' "$who"
}

# Waits until no program holds the package manager's locks, at most
# $apt_wait seconds; false, with what holds them said, when they stay held.
apt_wait_for_locks() {
  local who waited=0
  who=$(apt_lock_holders "${apt_locks[@]}")
  [ -n "$who" ] || return 0
  echo "$apt_me: waiting (up to $apt_wait s) for the package manager, which $who holds"
  while [ -n "$who" ] && [ "$waited" -lt "$apt_wait" ]; do
    sleep 2
    waited=$((waited + 2))
    who=$(apt_lock_holders "${apt_locks[@]}")
  done
  [ -n "$who" ] || return 0
  echo "$apt_me: the package manager is still held by $who after $apt_wait s."
  echo "$apt_me: let it finish (a new system installs its updates at first) and run $apt_me again," \
    "or wait longer with TBQ_APT_WAIT=SECONDS."
  return 1
}

# Whether TBQ_APT_WAIT is a wait apt-get takes (said when it is not); the
# callers check it before they look at what is missing, so that a wrong
# value is said even when nothing is to be installed.
apt_wait_valid() {
  if ! [[ "$apt_wait" =~ ^[0-9]+$ ]]; then
    echo "$apt_me: TBQ_APT_WAIT is \"$apt_wait\", which is no number of seconds: give it a whole number" \
      "(0 or more), or leave it out to wait up to 600 s for another package manager."
    return 1
  fi
  # Compared as text: a number beyond the shell's integers would not count.
  local digits=$apt_wait
  while [[ "$digits" == 0?* ]]; do digits=${digits#0}; done
  if [ "${#digits}" -gt 10 ] || { [ "${#digits}" -eq 10 ] && [[ "$digits" > 2147483647 ]]; }; then
    echo "$apt_me: TBQ_APT_WAIT is $apt_wait, more seconds than apt-get takes: give it a whole number of at most" \
      "2147483647 (some 68 years), or leave it out to wait up to 600 s for another package manager."
    return 1
  fi
  apt_wait=$digits
}

# apt-get with ARGS once the locks are free; apt-get itself waits as long
# again for the lock of the package database should another program take it
# in between, and what holds it then is said too.
apt_get() {
  apt_wait_valid || return 1
  apt_wait_for_locks || return 1
  local rc=0 who
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout="$apt_wait" "$@" || rc=$?
  [ "$rc" -eq 0 ] && return 0
  who=$(apt_lock_holders "${apt_locks[@]}")
  [ -z "$who" ] || echo "$apt_me: apt-get failed while $who held the package manager; run $apt_me again once it is done."
  return "$rc"
}
