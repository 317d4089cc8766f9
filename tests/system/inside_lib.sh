# Put before each script the system tests run inside the booted system (as root there): checks
# that end the script with a reason, bounded waits, and the operator's steps the tests share.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cd /root

fail() {
  echo "FAIL: $*" >&2
  # What the server said, for the reader of the failure.
  if command -v journalctl >/dev/null; then
    echo "-- the last records of rsakeyd's units:" >&2
    journalctl -u rsakeyd.service -u rsakeyd.socket --no-pager -n 25 >&2 2>/dev/null || true
  fi
  exit 1
}

# await SECONDS WHAT COMMAND...: runs COMMAND until it succeeds, at most SECONDS.
await() {
  local bound=$1 what=$2 deadline
  shift 2
  deadline=$((SECONDS + bound))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what: not within $bound s"
    sleep 0.1
  done
}

# as_user USER COMMAND...: COMMAND as USER with its primary and supplementary groups, as a login
# would give them.
as_user() {
  local user=$1
  shift
  setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/ LANG=C.UTF-8 "$@"
}

# The packages of this project, as the fixture passed them in.
readonly packages=(/srv/rsaapi/packages/librsaapi1_*.deb /srv/rsaapi/packages/librsaapi-dev_*.deb
  /srv/rsaapi/packages/rsapw_*.deb /srv/rsaapi/packages/rsakeyd_*.deb)
readonly package_names=(librsaapi1 librsaapi-dev rsapw rsakeyd)

# The system as before any test: the packages purged, what the tests and the operator's steps
# made removed (their users, /etc/rsaapi, drop-ins, network namespaces).
reset_system() {
  local user namespace present
  # Only the packages dpkg knows (apt refuses to purge one it never saw, as when a procedure
  # installed only some of them); dpkg-query fails for the others, and only its lines count.
  present=$({ dpkg-query -W -f='${Package} ${Status}\n' "${package_names[@]}" 2>/dev/null \
    || true; } | awk '/ok installed|config-files/ {print $1}')
  if [ -n "$present" ]; then
    # shellcheck disable=SC2086
    apt-get purge -y -qq $present >/dev/null
  fi
  for user in billing report alice bob carol; do
    if id "$user" >/dev/null 2>&1; then
      userdel -r "$user" 2>/dev/null || userdel "$user"
    fi
  done
  for namespace in $(ip netns list | awk '{print $1}'); do
    ip netns delete "$namespace"
  done
  ip link delete veth-keyd 2>/dev/null || true
  # What a purge should have removed too, so that a case sees only its own doing.
  rm -f /etc/systemd/system/*.wants/rsakeyd.* /etc/default/rsakeyd
  rm -rf /var/lib/systemd/deb-systemd-helper-enabled/*rsakeyd* \
    /var/lib/systemd/deb-systemd-helper-enabled/*/rsakeyd.*
  rm -rf /etc/rsaapi /etc/netns /var/lib/billing /etc/systemd/system/rsakeyd.service.d \
    /etc/systemd/system/rsakeyd.socket.d /root/work /root/tls
  systemctl daemon-reload
  systemctl reset-failed
}

# A clean install of the four packages, as the operator's install does it.
fresh_install() {
  reset_system
  apt-get install -y -qq "${packages[@]}" >/dev/null
}

# The operator's steps up to a serving socket: a key of BITS bits (default 2048), the allow list
# (--allow-gid rsaapi, then OPTIONS...), the example routes, the socket enabled.
configure_server() {
  local bits=${1:-2048}
  shift || true
  install -d -m 755 /etc/rsaapi
  rsapw keygen --bits "$bits" --out /etc/rsaapi/keyd.pem 2>/dev/null
  set_options --allow-gid rsaapi "$@"
  install -m 644 /usr/share/doc/rsakeyd/examples/routes /etc/rsaapi/routes
  systemctl enable --now rsakeyd.socket >/dev/null 2>&1
}

# Sets rsakeyd's options (the variable of /etc/default/rsakeyd that its start and its reload use).
set_options() {
  sed -i '/^RSAKEYD_OPTIONS=/d' /etc/default/rsakeyd
  printf 'RSAKEYD_OPTIONS="%s"\n' "$*" >>/etc/default/rsakeyd
}

# The fingerprint field (SHA256:...) ssh-keygen prints for the key file FILE: a private key, or
# a SubjectPublicKeyInfo public key (which ssh-keygen reads through its import).
ssh_fingerprint() {
  if grep -q -- '-----BEGIN PUBLIC KEY-----' "$1"; then
    ssh-keygen -i -m PKCS8 -f "$1" | ssh-keygen -l -f - | awk '{print $2}'
  else
    ssh-keygen -l -f "$1" | awk '{print $2}'
  fi
}

# The SHA256: field of the text on standard input; fails when there is none.
fingerprint_in() {
  grep -o 'SHA256:[A-Za-z0-9+/]*' | head -n 1 | grep .
}

# A user with the given useradd options (a home of its own).
add_user() {
  local user=$1
  shift
  useradd -m "$@" "$user"
}

# Encrypts PASSWORD with the public key file KEY and prints the text.
encrypt_with() {
  printf '%s\n' "$2" | rsapw encrypt --key "$1"
}

# The state of UNIT, as systemctl is-active prints it.
unit_state() {
  systemctl is-active "$1" 2>/dev/null || true
}

# The network of a second machine: the namespace `client`, a veth pair from this system's
# 192.0.2.10 to its 192.0.2.20 (addresses of the documentation's range, inside namespaces of the
# tests' own only), and its own /etc/rsaapi and /etc/hosts (`ip netns exec client` puts
# /etc/netns/client/* in their places), where keyd.example.org is this system.
make_veth() {
  ip netns add client
  ip link add veth-keyd type veth peer name veth-client netns client
  ip addr add 192.0.2.10/24 dev veth-keyd
  ip link set veth-keyd up
  ip -n client addr add 192.0.2.20/24 dev veth-client
  ip -n client link set veth-client up
  ip -n client link set lo up
  mkdir -p /etc/netns/client/rsaapi
  printf '127.0.0.1 localhost\n192.0.2.10 keyd.example.org\n' >/etc/netns/client/hosts
}
