#!/usr/bin/env bash
# The Debian packages under a real systemd: each case does what an operator does, inside the
# small Debian system that tests/system/machine.sh boots, with the system's own systemctl.
# Usage: system_test.sh STATE_DIR SOURCE_DIR CASE
#   boot and halt are the fixture's setup and cleanup: boot takes the packages that
#   scripts/package.sh wrote to STATE_DIR/packages; halt ends the system, whatever the tests did.
# Every other case starts from a clean install of the packages, and fails with its reason.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/system/machine_lib.sh
source "$here/machine_lib.sh"
state=$1
source_dir=$2
case_name=$3
machine=$state/machine

# Runs the script on standard input inside the system as root, after inside_lib.sh.
inside() {
  { cat "$here/inside_lib.sh"; cat; } | machine_run "$machine" bash -s -- "$@"
}

# ---------------------------------------------------------------------------------------------
# The fixture.

case_boot() {
  shopt -s nullglob
  local debs=("$state"/packages/*.deb)
  [ "${#debs[@]}" -eq 4 ] || { echo "expected the 4 packages in $state/packages" >&2; exit 1; }
  bash "$here/machine.sh" boot "$machine" "${debs[@]}"
  # apt in the system says yes, as an operator at the terminal would.
  inside <<'EOF'
echo 'APT::Get::Assume-Yes "true";' >/etc/apt/apt.conf.d/90rsaapi-tests
# The host names a machine has (debootstrap's minbase leaves /etc/hosts out).
[ -e /etc/hosts ] || printf '127.0.0.1 localhost\n::1 localhost\n' >/etc/hosts
EOF
}

case_halt() {
  bash "$here/machine.sh" halt "$machine"
}

# ---------------------------------------------------------------------------------------------
# Install, enable, serve.

case_install_enables_and_starts_nothing() {
  inside <<'EOF'
fresh_install
for unit in rsakeyd.socket rsakeyd.service; do
  enabled=$(systemctl is-enabled "$unit" 2>&1 || true)
  [ "$enabled" = disabled ] || fail "$unit is '$enabled' after the install, not disabled"
  [ "$(unit_state "$unit")" = inactive ] || fail "$unit is $(unit_state "$unit") after the install"
done
[ -z "$(find /etc/systemd/system -name 'rsakeyd*' -print)" ] \
  || fail "the install left links: $(find /etc/systemd/system -name 'rsakeyd*')"
getent group rsaapi >/dev/null || fail "no group rsaapi after the install"
getent passwd rsakeyd >/dev/null || fail "no user rsakeyd after the install"
# What sends the reload's SIGHUP is a dependency of the package.
program=$(systemctl show -P ExecReload rsakeyd.service | grep -o 'path=[^ ;]*' | tail -n 1)
program=${program#path=}
[ -x "$program" ] || fail "the reload's program $program is not installed"
owner=$(dpkg -S "$program" | cut -d: -f1)
dpkg-query -W -f='${Depends}' rsakeyd | tr ',' '\n' | grep -q -w "$owner" \
  || fail "the reload runs $program of $owner, which rsakeyd does not depend on"
EOF
}

case_group_members_get_the_key_through_socket_activation() {
  inside <<'EOF'
fresh_install
configure_server
add_user alice -g rsaapi
add_user bob -G rsaapi
add_user carol
[ "$(unit_state rsakeyd.socket)" = active ] || fail "the socket is not active after its enable"
[ "$(unit_state rsakeyd.service)" = inactive ] || fail "the service started before a connection"
text=$(encrypt_with /etc/rsaapi/keyd.pem.pub 'pa55 word')
for user in alice bob; do
  back=$(as_user "$user" rsapw decrypt "$text") \
    || fail "$user ($(id "$user")) did not get the default key"
  [ "$back" = 'pa55 word' ] || fail "$user decrypted another password"
done
[ "$(unit_state rsakeyd.service)" = active ] || fail "the socket did not start the service"
if as_user carol rsapw decrypt "$text" >/dev/null 2>&1; then
  fail "carol, not in the group rsaapi, got the key"
fi
EOF
}

case_status_shows_the_served_fingerprint() {
  inside <<'EOF'
fresh_install
configure_server
add_user alice -g rsaapi
as_user alice rsapw encrypt <<<'x' >/dev/null || fail "alice did not get the key"
expected=$(ssh_fingerprint /etc/rsaapi/keyd.pem)
await 5 "the status naming the key" \
  bash -c 'systemctl status rsakeyd | grep -q "Status: \"serving .*$0"' "$expected"
served=$(as_user alice rsapw key --fingerprint) || fail "rsapw key --fingerprint failed for alice"
[ "$(fingerprint_in <<<"$served")" = "$expected" ] \
  || fail "the served fingerprint is '$served', ssh-keygen says $expected"
EOF
}

case_security_exposure_at_most_1_0() {
  inside <<'EOF'
fresh_install
configure_server
add_user alice -g rsaapi
as_user alice rsapw encrypt <<<'x' >/dev/null || fail "alice did not get the key"
[ "$(unit_state rsakeyd.service)" = active ] || fail "the service does not run"
systemd-analyze security --threshold=10 rsakeyd.service >/root/security.txt \
  || { cat /root/security.txt >&2; fail "the running unit's exposure is above 1.0"; }
tail -n 1 /root/security.txt
EOF
}

# ---------------------------------------------------------------------------------------------
# Reload and rotation.

# The TLS steps the reload and drop-in cases share: certificates from a fresh authority in
# /root/work (make_certificates), the server's copies installed, the socket's drop-in on
# 192.0.2.10:4433 (make_veth puts the address there), and the TLS options set.
readonly tls_setup='
make_certificates() {
  mkdir -p /root/work && cd /root/work
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
    -days 30 -subj "/CN=test authority" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  sign() {
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" \
      -out "$1.csr" -subj "/CN=$1" 2>/dev/null
    printf "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=$2\n$3" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days "${4:-30}" \
      -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  }
  sign keyd-tls serverAuth "subjectAltName=DNS:keyd.example.org,IP:192.0.2.10\n"
  sign billing-app1 clientAuth ""
  cd /root
}
install_server_files() {
  install -m 644 /root/work/ca.pem /root/work/keyd-tls.pem /etc/rsaapi/
  install -o rsakeyd -g rsakeyd -m 600 /root/work/keyd-tls.key /etc/rsaapi/
}
listen_tls() {
  mkdir -p /etc/systemd/system/rsakeyd.socket.d
  printf "[Socket]\nListenStream=192.0.2.10:4433\n" >/etc/systemd/system/rsakeyd.socket.d/tls.conf
  set_options --allow-gid rsaapi --tls-cert /etc/rsaapi/keyd-tls.pem \
    --tls-key /etc/rsaapi/keyd-tls.key --tls-ca /etc/rsaapi/ca.pem --allow-subject CN=billing-app1
  systemctl daemon-reload
  systemctl restart rsakeyd.socket
}
# A clean install serving the key on the socket and over TLS, billing the TLS client.
serve_tls() {
  fresh_install
  configure_server
  add_user billing
  make_certificates
  install_server_files
  make_veth
  listen_tls
}
# The client of the namespace client: billing with its certificate, asking over TLS.
tls_client_fingerprint() {
  install -m 644 /root/work/ca.pem /etc/netns/client/rsaapi/
  install -o billing -m 600 /root/work/billing-app1.pem /root/work/billing-app1.key \
    /etc/netns/client/rsaapi/
  echo "3000.0 tls:keyd.example.org:4433 ca=/etc/rsaapi/ca.pem cert=/etc/rsaapi/billing-app1.pem key=/etc/rsaapi/billing-app1.key timeout=5" \
    >/etc/netns/client/rsaapi/routes
  ip netns exec client setpriv --reuid=billing --regid=billing --init-groups -- \
    env -i PATH=/usr/bin:/bin rsapw key --fingerprint
}
# The server certificate'"'"'s fingerprint as a TLS client in the namespace client sees it.
served_certificate() {
  ip netns exec client openssl s_client -connect 192.0.2.10:4433 -CAfile /root/work/ca.pem \
    -cert /root/work/billing-app1.pem -key /root/work/billing-app1.key </dev/null 2>/dev/null \
    | openssl x509 -noout -fingerprint -sha256
}
'

case_reload_takes_good_tls_files_and_refuses_bad_ones() {
  inside <<EOF
$tls_setup
serve_tls
systemctl start rsakeyd || fail "the service did not start with its TLS files"
old=\$(served_certificate)
[ -n "\$old" ] || fail "no TLS served on 192.0.2.10:4433"

# Good files: a renewed certificate and key of the same authority.
cd /root/work && sign keyd-tls serverAuth "subjectAltName=DNS:keyd.example.org,IP:192.0.2.10\n" && cd /root
install_server_files
systemctl reload rsakeyd || fail "the reload with good TLS files failed"
# The command returns once the signal is sent; the server takes the files a moment later.
for _ in \$(seq 100); do
  renewed=\$(served_certificate)
  [ "\$renewed" = "\$old" ] || break
  sleep 0.1
done
[ "\$renewed" != "\$old" ] || fail "the reload did not take the new certificate within 10 s"
[ "\$renewed" = "\$(openssl x509 -noout -fingerprint -sha256 -in /etc/rsaapi/keyd-tls.pem)" ] \
  || fail "the server serves neither certificate"

# A TLS key that does not match the certificate: the reload fails as a command, the old files
# keep serving.
openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out /root/work/other.key 2>/dev/null
install -o rsakeyd -g rsakeyd -m 600 /root/work/other.key /etc/rsaapi/keyd-tls.key
if systemctl reload rsakeyd 2>/root/reload.err; then
  fail "the reload with a TLS key of another certificate succeeded"
fi
[ "\$(unit_state rsakeyd.service)" = active ] || fail "the refused reload stopped the service"
[ "\$(served_certificate)" = "\$renewed" ] || fail "after the refused reload another certificate serves"
journalctl -u rsakeyd --no-pager | grep -q -i 'match' \
  || fail "the journal does not say why the reload was refused"
EOF
}

case_rotation_with_a_broken_key_stops_at_its_check() {
  inside <<'EOF'
fresh_install
configure_server
add_user alice -g rsaapi
old=$(ssh_fingerprint /etc/rsaapi/keyd.pem)
cp -p /etc/rsaapi/keyd.pem /root/keyd-old.pem
cd /etc/rsaapi
# Each new key a start refuses: the rotation's check refuses it, so the procedure stops before
# the switch, and the old key serves on.
for broken in too-open not-a-key too-small; do
  rm -f keyd-new.pem keyd-new.pem.pub
  case $broken in
    too-open) rsapw keygen --bits 2048 --out keyd-new.pem 2>/dev/null && chmod 644 keyd-new.pem ;;
    not-a-key) (umask 077 && printf 'not a key\n' >keyd-new.pem) ;;
    too-small) rsapw keygen --bits 512 --allow-weak --out keyd-new.pem 2>/dev/null ;;
  esac
  status=0
  (. /etc/default/rsakeyd && rsakeyd --check --key keyd-new.pem $RSAKEYD_OPTIONS) \
    >/root/check.out 2>&1 || status=$?
  # 1 is a refusal; 0 would let the rotation go on, 2 is a misused command line.
  [ "$status" -eq 1 ] \
    || fail "rsakeyd --check of a key that is $broken exited $status: $(cat /root/check.out)"
  [ -s /root/check.out ] || fail "rsakeyd --check said nothing of a key that is $broken"
  cmp -s keyd.pem /root/keyd-old.pem || fail "a key that is $broken replaced the old one"
  served=$(as_user alice rsapw key --fingerprint) || fail "no key served after the $broken check"
  [ "$(fingerprint_in <<<"$served")" = "$old" ] || fail "after the $broken check: $served"
done
# The same check passes a good key.
rm -f keyd-new.pem keyd-new.pem.pub
rsapw keygen --bits 2048 --out keyd-new.pem 2>/dev/null
(. /etc/default/rsakeyd && rsakeyd --check --key keyd-new.pem $RSAKEYD_OPTIONS) \
  || fail "rsakeyd --check refused a good key"
EOF
}

case_tls_dropin_serves_another_network_namespace() {
  inside <<EOF
$tls_setup
serve_tls
systemctl restart rsakeyd
expected=\$(ssh_fingerprint /etc/rsaapi/keyd.pem)
served=\$(tls_client_fingerprint) || fail "billing in the namespace client got no key over TLS"
[ "\$(fingerprint_in <<<"\$served")" = "\$expected" ] || fail "over TLS another key: \$served"
# The unit's hardening stays as packaged.
for property in PrivateNetwork=yes RestrictAddressFamilies=AF_UNIX NoNewPrivileges=yes \
    ProtectSystem=strict; do
  [ "\$(systemctl show -p "\${property%%=*}" rsakeyd.service)" = "\$property" ] \
    || fail "with the drop-in: \$(systemctl show -p "\${property%%=*}" rsakeyd.service), not \$property"
done
systemd-analyze security --threshold=10 rsakeyd.service >/root/security.txt \
  || { cat /root/security.txt >&2; fail "with the TLS drop-in the exposure is above 1.0"; }
EOF
}

case_encrypted_credential_serves_the_key() {
  inside <<'EOF'
fresh_install
configure_server
add_user alice -g rsaapi
expected=$(ssh_fingerprint /etc/rsaapi/keyd.pem)
systemd-creds encrypt --name=keyd.pem /etc/rsaapi/keyd.pem /etc/rsaapi/keyd.pem.cred
mkdir -p /etc/systemd/system/rsakeyd.service.d
printf '[Service]\nLoadCredential=\nLoadCredentialEncrypted=keyd.pem:/etc/rsaapi/keyd.pem.cred\n' \
  >/etc/systemd/system/rsakeyd.service.d/credential.conf
systemctl daemon-reload
shred -u /etc/rsaapi/keyd.pem
systemctl restart rsakeyd || fail "the service did not start with the encrypted key"
served=$(as_user alice rsapw key --fingerprint) || fail "alice did not get the key"
[ "$(fingerprint_in <<<"$served")" = "$expected" ] || fail "another key served: $served"
grep -q 'BEGIN' /etc/rsaapi/keyd.pem.cred && fail "the credential file holds the key in the clear"
true
EOF
}

# ---------------------------------------------------------------------------------------------
# Removal.

case_purge_leaves_nothing_and_a_reinstall_enables_nothing() {
  inside <<'EOF'
fresh_install
configure_server
add_user alice -g rsaapi
# The operator's enables, of both units.
systemctl enable rsakeyd.service >/dev/null 2>&1
as_user alice rsapw encrypt <<<'x' >/dev/null || fail "alice did not get the key"
files=$(dpkg-query -L "${package_names[@]}" | sort -u)
apt-get purge -y -qq "${package_names[@]}" >/dev/null
for unit in rsakeyd.socket rsakeyd.service; do
  [ "$(unit_state "$unit")" = inactive ] || fail "$unit is $(unit_state "$unit") after the purge"
done
left=$(find /etc/systemd/system -name 'rsakeyd*' -print)
[ -z "$left" ] || fail "the purge left enablement links: $left"
left=
while IFS= read -r file; do
  # A link that is a folder (merged /usr's /lib) is the system's, not the package's.
  if [ -f "$file" ] || { [ -L "$file" ] && [ ! -d "$file" ]; }; then left+=" $file"; fi
done <<<"$files"
[ -e /etc/default/rsakeyd ] && left+=" /etc/default/rsakeyd"
[ -z "$left" ] || fail "the purge left files:$left"
[ -z "$(ls /var/lib/systemd/deb-systemd-helper-enabled 2>/dev/null | grep rsakeyd || true)" ] \
  || fail "the purge left deb-systemd-helper's records of the units"
apt-get install -y -qq "${packages[@]}" >/dev/null
for unit in rsakeyd.socket rsakeyd.service; do
  enabled=$(systemctl is-enabled "$unit" 2>&1 || true)
  [ "$enabled" = disabled ] || fail "$unit is '$enabled' after the reinstall"
done
EOF
}

# ---------------------------------------------------------------------------------------------
# The operator's procedures as docs/deployment.md prints them.

case_operator_procedures_as_printed() {
  bash "$here/procedures_test.sh" "$machine" "$source_dir/docs/deployment.md"
}

declare -F "case_$case_name" >/dev/null || { echo "no case $case_name" >&2; exit 2; }
"case_$case_name"
