#!/usr/bin/env bash
# A small Debian 12 system of the tests' own, with systemd as its PID 1, booted in new PID, mount,
# UTS, IPC, network and cgroup namespaces of this machine (systemd-nspawn refuses a host whose
# cgroups are v1 or hybrid; the namespaces work on either).
#
#   machine.sh boot STATE_DIR DEB...   boots it (a clean overlay over the cached root), waits until
#                                      it runs with no failed unit, and returns, the system still
#                                      running; STATE_DIR keeps what `halt` and the tests need
#   machine.sh halt STATE_DIR          `systemctl poweroff`, then by force; leaves nothing mounted,
#                                      running or in this machine's cgroups; safe to repeat
#
# The root is made once with debootstrap, from this machine's own apt sources, and kept in
# ${XDG_CACHE_HOME:-$HOME/.cache}/rsaapi/system-root/, keyed by a hash of what it holds: systemd,
# dbus, the run-time dependencies of the packages DEB... (read off their Depends) and the tools the
# tests use inside. The packages themselves are not in the root: the tests install them, as an
# operator would. Each boot writes to a fresh overlay, so no run sees another's changes.
# Where the machine cannot boot it, `boot` fails and says why.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/system/machine_lib.sh
source "$here/machine_lib.sh"

# Bounds, in seconds: to make the root, to boot, to power off before the force.
readonly root_bound=600
readonly boot_bound=60
readonly poweroff_bound=30

# What the root holds besides the packages' dependencies: the init, the bus that systemctl talks
# to, and the tools the tests run inside (ssh-keygen, the openssl tool, ip for the veth pair).
readonly base_packages=(systemd systemd-sysv dbus procps iproute2 openssh-client openssl)

die() {
  echo "machine.sh: $*" >&2
  exit 1
}

# The Debian packages DEB... depend on, without versions, alternatives beyond the first, or the
# packages of this project (which the tests install themselves).
dependencies_of() {
  local deb
  for deb in "$@"; do
    dpkg-deb -f "$deb" Depends
  done | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' \
    | grep -v -x -E 'librsaapi1|librsaapi-dev|rsapw|rsakeyd|' | sort -u
}

# The first "deb" source of this machine's apt configuration for Debian's main suite: its URI and
# suite (deb822 .sources files, or one-line .list files).
apt_source() {
  local file uri suite
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    uri=$(awk '/^URIs:/ {print $2; exit}' "$file")
    suite=$(awk '/^Suites:/ {print $2; exit}' "$file")
    if [ -n "$uri" ] && [ -n "$suite" ] && ! grep -q -- '-security' <<<"$suite"; then
      echo "$uri $suite"
      return 0
    fi
  done
  # One-line sources: "deb [OPTIONS] URI SUITE COMPONENT...".
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    uri=$(awk '$1 == "deb" && $0 !~ /-security/ {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        print $i, $(i + 1); exit }' "$file")
    if [ -n "$uri" ]; then
      echo "$uri"
      return 0
    fi
  done
  return 1
}

# Prints the folder of the cached root for DEB..., making it first when it is not there.
ensure_root() {
  local packages source cache key root staging
  packages=$(printf '%s\n' "${base_packages[@]}" $(dependencies_of "$@") | sort -u | paste -sd, -)
  source=$(apt_source) || die "no Debian source in /etc/apt/sources.list.d/ to make the root from"
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/rsaapi/system-root
  # The key: the packages, the source and how the root is prepared below.
  key=$( { echo "$packages"; echo "$source"; sed -n '/^ensure_root()/,/^}/p' "${BASH_SOURCE[0]}"; } \
    | sha256sum | cut -c1-16)
  root=$cache/$key
  mkdir -p "$cache"
  exec 8>"$cache/.lock"
  flock -w "$root_bound" 8 || die "another run has held $cache/.lock for ${root_bound} s"
  if [ ! -e "$root/.complete" ]; then
    echo "== making the system's root with debootstrap (once; cached in $root)" >&2
    staging=$(mktemp -d "$cache/.staging.XXXXXX")
    # shellcheck disable=SC2086
    if ! timeout "$root_bound" debootstrap --variant=minbase --include="$packages" \
        --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
        ${source#* } "$staging/root" ${source%% *} >"$staging/debootstrap.log" 2>&1; then
      tail -n 20 "$staging/debootstrap.log" >&2
      rm -rf "$staging"
      die "debootstrap failed (its log above)"
    fi
    # A container's boot: no terminals to log in on, a machine id made at each boot, apt's
    # sources of this machine (for an operator's apt-get; the tests install local files).
    local unit
    for unit in getty@.service serial-getty@.service console-getty.service \
        container-getty@.service getty-static.service; do
      ln -sf /dev/null "$staging/root/etc/systemd/system/$unit"
    done
    : >"$staging/root/etc/machine-id"
    echo rsaapi-system >"$staging/root/etc/hostname"
    rm -rf "$root"
    mv "$staging/root" "$root"
    rm -rf "$staging"
    touch "$root/.complete"
  fi
  exec 8>&-
  echo "$root"
}

# Makes /dev of the root at DIR: a tmpfs with the few device nodes, a tmpfs /dev/shm and a devpts
# of its own (no terminal of this machine's is reachable from inside).
make_dev() {
  local dev=$1
  mount -t tmpfs -o mode=755,nosuid,size=64k tmpfs "$dev"
  mknod -m 666 "$dev/null" c 1 3
  mknod -m 666 "$dev/zero" c 1 5
  mknod -m 666 "$dev/full" c 1 7
  mknod -m 666 "$dev/random" c 1 8
  mknod -m 666 "$dev/urandom" c 1 9
  mknod -m 666 "$dev/tty" c 5 0
  mkdir -m 755 "$dev/pts" "$dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$dev/pts"
  ln -s pts/ptmx "$dev/ptmx"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$dev/shm"
  ln -s /proc/self/fd "$dev/fd"
  ln -s /proc/self/fd/0 "$dev/stdin"
  ln -s /proc/self/fd/1 "$dev/stdout"
  ln -s /proc/self/fd/2 "$dev/stderr"
}

# Runs as PID 1 of the new namespaces: mounts the overlay and what a boot finds mounted, moves
# into it and becomes systemd. Arguments: the state folder and the cached root.
init_stage() {
  local state=$1 lower=$2 new=$1/merged
  mount --make-rprivate /
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$state/upper,workdir=$state/work" "$new"
  mkdir -p "$new/srv/rsaapi"
  mount --bind "$state/payload" "$new/srv/rsaapi"
  mount -o remount,bind,ro "$new/srv/rsaapi"
  mount -t proc -o nosuid,nodev,noexec proc "$new/proc"
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$new/sys"
  make_dev "$new/dev"
  # The system's console is its log file, beside the state.
  touch "$new/dev/console"
  mount --bind "$state/console.log" "$new/dev/console"
  mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$new/run"
  hostname rsaapi-system
  cd "$new"
  mkdir -p .oldroot
  pivot_root . .oldroot
  cd /
  umount -l /.oldroot
  rmdir /.oldroot
  # As a real boot leaves it: shared propagation, or every unit's LoadCredential= comes out empty.
  mount --make-rshared /
  exec env -i container=rsaapi-system TERM=dumb /lib/systemd/systemd \
    systemd.unified_cgroup_hierarchy=1 --log-target=console </dev/console >/dev/console 2>&1
}

boot() {
  local state=$1 lower cgroup pid deadline status
  shift
  [ "$#" -gt 0 ] || die "boot: no packages given"
  [ "$(id -u)" -eq 0 ] || die "booting the system takes root (namespaces, mounts, cgroups)"
  local tool
  for tool in unshare nsenter pivot_root flock; do
    command -v "$tool" >/dev/null || die "$tool is missing (util-linux)"
  done
  command -v debootstrap >/dev/null || die "debootstrap is missing (scripts/packages.sh lists it)"
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null \
    || die "the kernel has no overlay file system"
  cgroup2=$(unified_cgroup_mount) || die "no cgroup2 hierarchy is mounted on this machine"

  halt_machine "$state" || true
  rm -rf "$state"
  lower=$(ensure_root "$@")
  mkdir -p "$state/upper" "$state/work" "$state/merged" "$state/payload/packages"
  cp "$@" "$state/payload/packages/"
  : >"$state/console.log"
  # A cgroup of its own, which becomes the root of the system's cgroup namespace.
  cgroup=$cgroup2/rsaapi-system-$(basename "$state")-$$
  mkdir "$cgroup"
  echo "$cgroup" >"$state/cgroup"
  # shellcheck disable=SC2016
  setsid bash -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' _ "$cgroup" \
    unshare --pid --fork --kill-child --mount --uts --ipc --net --cgroup --propagation private \
    bash "${BASH_SOURCE[0]}" init-stage "$state" "$lower" </dev/null >"$state/boot.log" 2>&1 &
  echo $! >"$state/unshare.pid"

  # The system's PID 1, as this machine sees it: the child of unshare.
  deadline=$((SECONDS + boot_bound))
  pid=
  while [ -z "$pid" ]; do
    pid=$(pgrep -P "$(cat "$state/unshare.pid")" -x systemd || true)
    if [ -z "$pid" ]; then
      kill -0 "$(cat "$state/unshare.pid")" 2>/dev/null || boot_failed "$state" "the boot ended before systemd started"
      [ "$SECONDS" -lt "$deadline" ] || boot_failed "$state" "systemd did not start within ${boot_bound} s"
      sleep 0.1
    fi
  done
  echo "$pid" >"$state/pid"
  # Until it runs: `running`, or `degraded` (a failed unit, which fails the boot here).
  while true; do
    status=$(machine_systemctl "$state" is-system-running 2>/dev/null || true)
    case $status in
      running) break ;;
      degraded)
        boot_failed "$state" "the system booted with failed units: $(machine_systemctl "$state" \
          --failed --no-legend --plain 2>&1 | awk '{print $1}' | paste -sd' ' -)" ;;
    esac
    kill -0 "$pid" 2>/dev/null || boot_failed "$state" "systemd ended during the boot"
    [ "$SECONDS" -lt "$deadline" ] \
      || boot_failed "$state" "the system was not running within ${boot_bound} s (state: ${status:-none})"
    sleep 0.1
  done
  echo "== the system runs (systemd is pid $pid here)"
}

# Shows the system's console and ends the boot with REASON, leaving nothing behind.
boot_failed() {
  local state=$1
  shift
  tail -n 30 "$state/boot.log" "$state/console.log" >&2 2>/dev/null || true
  halt_machine "$state" || true
  die "$*"
}

case ${1:-} in
  boot)
    [ "$#" -ge 2 ] || die "usage: machine.sh boot STATE_DIR DEB..."
    state=$(realpath -m "$2")
    shift 2
    boot "$state" "$@"
    ;;
  halt)
    [ "$#" -eq 2 ] || die "usage: machine.sh halt STATE_DIR"
    halt_machine "$(realpath -m "$2")"
    ;;
  init-stage)
    init_stage "$2" "$3"
    ;;
  *)
    die "usage: machine.sh boot STATE_DIR DEB... | machine.sh halt STATE_DIR"
    ;;
esac
