# Sourced by the project's scripts: ensure_packages NAME... installs the Debian packages that are
# missing, and only those.
ensure_packages() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "== installing ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}

# The packages every build of the library needs.
RSAAPI_BUILD_PACKAGES=(cmake make g++ pkg-config libssl-dev libace-dev libsnacc-dev snacc)
# The programs' command lines, and rsakeyd's side of the service manager (socket activation,
# notifications, the access lists of credentials).
RSAAPI_BUILD_PACKAGES+=(libcli11-dev libsystemd-dev libacl1-dev)

# What every build of the tests needs besides: GoogleTest, the tools the tests call, systemd
# for systemd-analyze (the unit's check) and systemd-sysusers (the package's postinst), where
# systemd need not run as init for either, and openssh-client for ssh-keygen, which key
# fingerprints are checked against.
RSAAPI_TEST_PACKAGES=(binutils openssl libgtest-dev systemd openssh-client)
# The system tests boot a small Debian system of their own (tests/system/): its root is made with
# debootstrap, from the machine's apt sources, with Debian's archive keys.
RSAAPI_TEST_PACKAGES+=(debootstrap debian-archive-keyring util-linux)
# The documents' checks: man-db's man renders the manual pages with groff's warnings, python3
# follows the Markdown files' links.
RSAAPI_TEST_PACKAGES+=(man-db python3)

# What scripts/valgrind.sh needs besides the tests' packages: valgrind.
RSAAPI_MEMCHECK_PACKAGES=(valgrind)
# What scripts/fuzz.sh needs besides the build's: clang and its runtimes (libFuzzer, the
# sanitizers).
RSAAPI_FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# What scripts/bench.sh needs besides: Google Benchmark, and the openssl tool for the
# certificates of the key server's TLS benchmarks.
RSAAPI_BENCH_PACKAGES=(libbenchmark-dev openssl)

# What scripts/lint.sh needs: clang-format for the format check, clang-tidy (with its
# run-clang-tidy, a python3 script) for the static checks.
RSAAPI_LINT_PACKAGES=(clang-format clang-tidy python3)
