#!/bin/bash
# The TLS files of the tests, the benchmarks and the scripts, made with the openssl tool: the one
# recipe for authorities and leaf certificates that tests/support/tls_files.cpp (and through it
# the benchmarks), scripts/run-system.sh and scripts/windows-check.sh run. Every key is made
# here, never taken from elsewhere, and only its user may read it (mode 0600; certificates keep
# the caller's umask, so that a server run as another user may read them).
#
#   tls_files.sh authority FOLDER NAME SUBJECT
#       FOLDER/NAME.pem, an authority (CA:TRUE, keyCertSign, cRLSign) for SUBJECT, with its
#       P-256 key FOLDER/NAME.key.
#   tls_files.sh leaf FOLDER NAME AUTHORITY SUBJECT EXTENSIONS [KEY]
#       FOLDER/NAME.pem for SUBJECT, signed by FOLDER/AUTHORITY.pem and .key, with the
#       extensions of the section EXTENSIONS below (server, other_host, client, ...). KEY is
#       `ec` (a new P-256 key, the default) or `rsa:BITS` (a new RSA key), either written to
#       FOLDER/NAME.key, or `key:PATH`, a key that exists, which the certificate is then for.
#
# SUBJECT is as openssl's -subj takes it (/O=.../CN=...). Certificates hold for 2 days. The tool
# is `openssl`, or the one OPENSSL names. Quiet on success; on failure what the tool said goes
# to standard error, with status 1; status 2 for a misuse.
set -euo pipefail

usage() {
  echo "usage: tls_files.sh authority FOLDER NAME SUBJECT" >&2
  echo "       tls_files.sh leaf FOLDER NAME AUTHORITY SUBJECT EXTENSIONS [ec|rsa:BITS|key:PATH]" >&2
  exit 2
}

[ $# -ge 4 ] || usage
command=$1 folder=$2 name=$3
openssl=${OPENSSL:-openssl}
config=$folder/tls-files.cnf

# section NAME CA KEY_USAGE EXTENDED_KEY_USAGE SUBJECT_ALT_NAMES: the extensions of a leaf (the
# last two may be empty).
section() {
  printf '[%s]\nbasicConstraints = critical, CA:%s\nkeyUsage = critical, %s\n' "$1" "$2" "$3"
  [ -z "$4" ] || printf 'extendedKeyUsage = %s\n' "$4"
  [ -z "$5" ] || printf 'subjectAltName = %s\n' "$5"
  printf 'subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n'
}

# The tool's settings for these files alone (the system's openssl.cnf is not read): the
# extensions of an authority, of servers on this machine and elsewhere, of clients, and of
# leaves that a TLS peer must refuse (an authority as a leaf, the other side's usage, none).
write_config() {
  local here="IP:127.0.0.1, IP:::1, DNS:localhost"
  {
    printf '[req]\ndistinguished_name = dn\n[dn]\n'
    printf '[authority]\nbasicConstraints = critical, CA:TRUE\n'
    printf 'keyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n'
    section server FALSE digitalSignature serverAuth "$here"
    section other_host FALSE digitalSignature serverAuth "DNS:keyd.other.example, IP:127.0.0.2"
    section client FALSE digitalSignature clientAuth ""
    section ca_true_server TRUE "digitalSignature, keyCertSign" serverAuth "$here"
    section client_auth_server FALSE digitalSignature clientAuth "$here"
    section no_usage_server FALSE digitalSignature "" "$here"
    section ca_true_client TRUE "digitalSignature, keyCertSign" clientAuth ""
    section server_auth_client FALSE digitalSignature serverAuth ""
    section no_usage_client FALSE digitalSignature "" ""
  } >"$config"
}

# Runs the tool with these settings; on failure shows what it said and ends with status 1.
tool() {
  local said
  if ! said=$(OPENSSL_CONF=$config "$openssl" "$@" 2>&1 </dev/null); then
    printf 'openssl %s: %s\n' "$*" "$said" >&2
    exit 1
  fi
}

[ -d "$folder" ] || { echo "tls_files.sh: no folder $folder" >&2; exit 2; }
write_config
new_ec_key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
case $command in
  authority)
    [ $# -eq 4 ] || usage
    tool req -x509 "${new_ec_key[@]}" -keyout "$folder/$name.key" -out "$folder/$name.pem" \
      -subj "$4" -days 2 -config "$config" -extensions authority
    chmod 600 "$folder/$name.key"
    ;;
  leaf)
    [ $# -eq 6 ] || [ $# -eq 7 ] || usage
    authority=$4 subject=$5 extensions=$6 key=${7:-ec}
    grep -qx "\[$extensions\]" "$config" || { echo "tls_files.sh: no extensions $extensions" >&2; exit 2; }
    case $key in
      ec) key_options=("${new_ec_key[@]}" -keyout "$folder/$name.key") ;;
      rsa:[1-9]*) key_options=(-newkey "$key" -nodes -keyout "$folder/$name.key") ;;
      key:?*) key_options=(-key "${key#key:}") ;;
      *) usage ;;
    esac
    tool req -new "${key_options[@]}" -out "$folder/$name.csr" -subj "$subject" -config "$config"
    # A serial number of the authority's own series, random at its start.
    tool x509 -req -in "$folder/$name.csr" -CA "$folder/$authority.pem" \
      -CAkey "$folder/$authority.key" -CAserial "$folder/$authority.srl" -CAcreateserial \
      -days 2 -out "$folder/$name.pem" -extfile "$config" -extensions "$extensions"
    [ "${key#key:}" != "$key" ] || chmod 600 "$folder/$name.key"
    ;;
  *) usage ;;
esac
