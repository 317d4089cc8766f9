#!/usr/bin/env bash
# The operator's procedures as docs/deployment.md prints them: every block marked `sh operator
# NAME` is run byte for byte, in the document's order, inside the booted system, apart from the
# lines of the one substitution table below; the checks around the blocks are the test's own.
# Fails on a fenced block that is neither marked as run (`sh operator NAME`) nor of a kind that is
# not a command (`ini`, `text`, `sh not-run`), on a marked block not run, and on a substitution
# or a check that names no line or block of the document.
# Usage: procedures_test.sh MACHINE_STATE_DIR DEPLOYMENT_MD
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/system/machine_lib.sh
source "$here/machine_lib.sh"
machine=$1
doc=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/rsaapi-procedures.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# What the test puts in place of a line of a block, as a person would: the `editor` steps. Each
# key is a whole line of the document; each must be used.
declare -A substitutions=(
  ['editor /etc/default/rsakeyd    # RSAKEYD_OPTIONS="--allow-gid rsaapi"']=\
"sed -i '/^RSAKEYD_OPTIONS=/d' /etc/default/rsakeyd && echo 'RSAKEYD_OPTIONS=\"--allow-gid rsaapi\"' >>/etc/default/rsakeyd"
  ['editor /etc/default/rsakeyd    # RSAKEYD_OPTIONS="--allow-gid rsaapi --tls-cert /etc/rsaapi/keyd-tls.pem --tls-key /etc/rsaapi/keyd-tls.key --tls-ca /etc/rsaapi/ca.pem --allow-subject CN=billing-app1"']=\
"sed -i '/^RSAKEYD_OPTIONS=/d' /etc/default/rsakeyd && echo 'RSAKEYD_OPTIONS=\"--allow-gid rsaapi --tls-cert /etc/rsaapi/keyd-tls.pem --tls-key /etc/rsaapi/keyd-tls.key --tls-ca /etc/rsaapi/ca.pem --allow-subject CN=billing-app1\"' >>/etc/default/rsakeyd"
)

# Where each block runs: its folder, and a command it runs under (the client machine's seat is
# the network namespace `client`, with /etc/netns/client/* as its /etc).
declare -A folder=(
  [install]=/srv/rsaapi/packages
  [tls-certificates]=/root/tls [tls-server]=/root/tls [tls-client]=/root/tls
)
declare -A seat=([tls-client]='ip netns exec client')

# The test's own steps before a block (what the machine has before the operator's step) and
# after it (what the block must have done). Each names a block of the document.
declare -A before=(
  [install]='reset_system'
  [allow]='add_user billing --system'
  [rotate]='store_texts; start_clients'
  [tls-certificates]='mkdir -p /root/tls; make_veth'
)
declare -A after=(
  [install]='installed_and_not_enabled'
  [enable]='[ "$(unit_state rsakeyd.socket)" = active ] || fail "the socket does not listen"'
  [check]='fingerprints_agree'
  [rotate]='stop_clients; rotated'
  [tls-client]='served_is_keyd_pem'
  [encrypted-credential]='served_is_keyd_pem; cp /etc/rsaapi/keyd.pem.pub /root/keyd-served.pub'
  [remove-clear-key]='cleared'
)

# The test's checks, inside the system; the output of the block just run is /root/block.out.
readonly checks='
installed_and_not_enabled() {
  for unit in rsakeyd.socket rsakeyd.service; do
    [ "$(systemctl is-enabled "$unit" 2>&1 || true)" = disabled ] || fail "$unit enabled by the install"
    [ "$(unit_state "$unit")" = inactive ] || fail "$unit started by the install"
  done
}
# The fingerprint of the key file KEY is what an allowed user is served (and ssh-keygen says).
served_is() {
  local served expected
  expected=$(ssh_fingerprint "$1")
  served=$(as_user billing rsapw key --fingerprint) || fail "billing is served no key"
  [ "$(fingerprint_in <<<"$served")" = "$expected" ] || fail "served: $served; $1 is $expected"
}
served_is_keyd_pem() {
  local expected
  expected=$(ssh_fingerprint /etc/rsaapi/keyd.pem.pub)
  [ "$(fingerprint_in </root/block.out)" = "$expected" ] \
    || fail "the block printed $(cat /root/block.out), not $expected"
}
fingerprints_agree() {
  local expected
  expected=$(ssh_fingerprint /etc/rsaapi/keyd.pem)
  [ "$(grep -c -F "$expected" /root/block.out)" -ge 3 ] \
    || fail "not the key file, the served key and the status all name $expected: $(cat /root/block.out)"
}
# The stored texts of the service billing: 21 passwords, each encrypted with the key in place.
store_texts() {
  install -d -o billing -m 700 /var/lib/billing
  : >/root/passwords
  for i in $(seq 1 21); do
    echo "password $i of billing" >>/root/passwords
    encrypt_with /etc/rsaapi/keyd.pem.pub "password $i of billing" >>/var/lib/billing/texts
  done
  cp /etc/rsaapi/keyd.pem.pub /root/keyd-old.pub
}
# Clients of the library that ask for the default key all along (each call a new process, as a
# new service would), until stop_clients, at most 120 s; each failed call is counted.
start_clients() {
  rm -f /root/clients.stop /root/clients.failed /root/clients.done
  for client in 1 2 3; do
    (deadline=$((SECONDS + 120)) calls=0
     while [ ! -e /root/clients.stop ] && [ "$SECONDS" -lt "$deadline" ]; do
       as_user billing rsapw encrypt <<<"x" >/dev/null 2>>/root/clients.errors \
         || echo "call $calls of client $client" >>/root/clients.failed
       calls=$((calls + 1))
     done
     echo "$calls" >>/root/clients.done) &
  done
}
stop_clients() {
  touch /root/clients.stop
  await 30 "the clients ending" bash -c "[ \$(wc -l </root/clients.done 2>/dev/null || echo 0) -eq 3 ]"
  [ ! -s /root/clients.failed ] \
    || fail "library calls failed during the rotation: $(cat /root/clients.failed) ($(sort -u /root/clients.errors))"
}
# The clear key is gone, and the encrypted one still serves after a restart.
cleared() {
  [ ! -e /etc/rsaapi/keyd.pem ] || fail "the clear key is still there"
  systemctl restart rsakeyd
  served_is /root/keyd-served.pub
}
rotated() {
  cmp -s /etc/rsaapi/keyd.pem.pub /root/keyd-old.pub && fail "the key is the old one after the rotation"
  [ "$(stat -c %U:%a /etc/rsaapi/keyd.pem)" = root:600 ] || fail "keyd.pem is $(stat -c %U:%a /etc/rsaapi/keyd.pem)"
  served_is /etc/rsaapi/keyd.pem
  served_is_keyd_pem
  local line=0 text
  while IFS= read -r text; do
    line=$((line + 1))
    [ "$(as_user billing rsapw decrypt "$text")" = "$(sed -n "${line}p" /root/passwords)" ] \
      || fail "stored text $line does not decrypt to its password"
  done </var/lib/billing/texts
  [ "$line" -eq 21 ] || fail "$line stored texts after the rotation, not 21"
}
'

# The blocks: NN-NAME files in $work/blocks, in the document's order.
mkdir -p "$work/blocks"
awk -v out="$work/blocks" '
  /^```/ {
    if (!inside) {
      inside = 1; info = substr($0, 4); start = NR
      if (info ~ /^sh operator [a-z0-9-]+$/) {
        n++; split(info, word, " "); file = sprintf("%s/%02d-%s", out, n, word[3])
        if (seen[word[3]]++) { print "line " NR ": a second block named " word[3]; bad = 1 }
        printf "" > file
      } else {
        file = ""
        if (info !~ /^(ini|text|sh not-run)( .*)?$/) {
          print "line " NR ": a block that is not marked (`sh operator NAME`, `sh not-run`, `ini` or `text`): ```" info
          bad = 1
        }
      }
      next
    }
    inside = 0; if (file != "") close(file); next
  }
  inside && file != "" { print > file }
  END { if (inside) { print "line " start ": a block that does not end"; bad = 1 } exit bad }
' "$doc" >"$work/marks" || fail "docs/deployment.md: $(cat "$work/marks")"

declare -A used_substitution=() known_block=()
for block in "$work"/blocks/*; do
  name=${block##*/[0-9][0-9]-}
  known_block[$name]=1
done
[ "${#known_block[@]}" -gt 0 ] || fail "no block marked \`sh operator NAME\` in $doc"
for table in before after folder seat; do
  declare -n entries=$table
  for name in "${!entries[@]}"; do
    [ -n "${known_block[$name]:-}" ] || fail "the test's $table names the block $name, which $doc lacks"
  done
  unset -n entries
done

ran=0
for block in "$work"/blocks/*; do
  name=${block##*/[0-9][0-9]-}
  # The block with the table's lines in their places.
  : >"$work/run.sh"
  while IFS= read -r line || [ -n "$line" ]; do
    if [ -n "${substitutions[$line]+set}" ]; then
      printf '%s\n' "${substitutions[$line]}" >>"$work/run.sh"
      used_substitution[$line]=1
    else
      printf '%s\n' "$line" >>"$work/run.sh"
    fi
  done <"$block"
  echo "== $name"
  sed 's/^/   /' "$work/run.sh"
  {
    cat "$here/inside_lib.sh"
    printf '%s\n' "$checks"
    printf '%s\n' "${before[$name]:-true}"
    printf 'mkdir -p %q && cd %q\n' "${folder[$name]:-/root}" "${folder[$name]:-/root}"
    printf 'cat >/root/block.sh <<'"'"'RSAAPI_OPERATOR_BLOCK'"'"'\n'
    cat "$work/run.sh"
    printf 'RSAAPI_OPERATOR_BLOCK\n'
    printf 'if ! %s bash -euo pipefail /root/block.sh >/root/block.out 2>&1; then\n' "${seat[$name]:-}"
    printf '  cat /root/block.out >&2; fail "the block %s failed"\nfi\n' "$name"
    printf 'sed "s/^/   | /" /root/block.out\n'
    printf 'cd /root\n%s\n' "${after[$name]:-true}"
  } | machine_run "$machine" bash -s || fail "the procedure stopped at the block $name"
  ran=$((ran + 1))
done

for line in "${!substitutions[@]}"; do
  [ -n "${used_substitution[$line]:-}" ] || fail "the substitution of '$line' matches no line of $doc"
done
[ "$ran" -eq "${#known_block[@]}" ] || fail "$ran blocks run of ${#known_block[@]} marked"
echo "all $ran operator blocks of $doc ran"
