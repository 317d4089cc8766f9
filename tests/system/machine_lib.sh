# Sourced by machine.sh and the system tests: how to reach the booted system (STATE_DIR is the
# folder `machine.sh boot` was given) and how to end it.

# The path where this machine mounts its cgroup2 hierarchy (alone, or beside v1 ones).
unified_cgroup_mount() {
  awk '$3 == "cgroup2" {print $2; exit}' /proc/self/mounts | grep .
}

# The system's PID 1 as this machine sees it; fails when it does not run.
machine_pid() {
  local pid
  pid=$(cat "$1/pid" 2>/dev/null) || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

# machine_run STATE_DIR COMMAND...: runs COMMAND as root inside the system (its namespaces, its
# root), with a clean environment; standard input and output pass through.
machine_run() {
  local state=$1 pid
  shift
  pid=$(machine_pid "$state") || {
    echo "the system of $state is not running" >&2
    return 1
  }
  nsenter --target "$pid" --mount --uts --ipc --net --pid --cgroup --root --wd \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    HOME=/root TERM=dumb "$@"
}

# machine_systemctl STATE_DIR ARGUMENTS...: the system's own systemctl.
machine_systemctl() {
  local state=$1
  shift
  machine_run "$state" systemctl "$@"
}

# Waits at most SECONDS until PID has ended; false when it still runs.
await_end() {
  local pid=$1 deadline=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Ends the system of STATE_DIR, if it runs: `systemctl poweroff`, a bounded wait, then SIGKILL to
# its PID 1 (which ends every process of its PID namespace, and with them its mounts). Then its
# cgroups are removed and its overlay's files. Fails when something could not be ended.
halt_machine() {
  local state=$1 pid unshare_pid cgroup deadline status=0
  [ -d "$state" ] || return 0
  unshare_pid=$(cat "$state/unshare.pid" 2>/dev/null || true)
  if pid=$(machine_pid "$state"); then
    machine_systemctl "$state" --no-block poweroff >/dev/null 2>&1 || true
    if ! await_end "$pid" "${poweroff_bound:-30}"; then
      echo "the system did not power off within ${poweroff_bound:-30} s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      await_end "$pid" 10 || { echo "its PID 1 ($pid) does not end" >&2; status=1; }
    fi
  fi
  if [ -n "$unshare_pid" ] && kill -0 "$unshare_pid" 2>/dev/null; then
    await_end "$unshare_pid" 10 || kill -KILL "$unshare_pid" 2>/dev/null || true
    await_end "$unshare_pid" 10 || { echo "unshare ($unshare_pid) does not end" >&2; status=1; }
  fi
  cgroup=$(cat "$state/cgroup" 2>/dev/null || true)
  if [ -n "$cgroup" ] && [ -d "$cgroup" ]; then
    # The cgroups empty as the kernel reaps their processes; removed deepest first.
    deadline=$((SECONDS + 10))
    until find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null && [ ! -d "$cgroup" ]; do
      if [ "$SECONDS" -ge "$deadline" ]; then
        echo "the system's cgroup $cgroup could not be removed: $(find "$cgroup" -name cgroup.procs \
          -exec cat {} + 2>/dev/null | wc -l) processes in it" >&2
        status=1
        break
      fi
      sleep 0.1
    done
  fi
  rm -f "$state/pid" "$state/unshare.pid" "$state/cgroup"
  if [ "$status" -eq 0 ]; then
    rm -rf "$state/upper" "$state/work" "$state/merged" "$state/payload"
  fi
  return "$status"
}
