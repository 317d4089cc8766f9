#!/usr/bin/env bash
# The checks the C++ sources pass besides their tests: every file formatted as .clang-format says
# (clang-format's check mode), and clang-tidy with the checks of .clang-tidy over the library,
# the channel, the wire toolkit and the programs, on the compile database of BUILD_DIR (a build
# that has been built: the message library's generated headers are part of it). Fails naming each
# file that is not formatted and each finding.
# Usage: scripts/lint.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"

if [ $# -ne 1 ]; then
  echo "usage: scripts/lint.sh BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
ensure_packages "${RSAAPI_LINT_PACKAGES[@]}"
jobs=$(nproc)
status=0

# The formatted files: every C++ source and header of the project, tests and fuzzers included.
cd "$root"
folders=(src include platform wire tools tests fuzz bench examples)
mapfile -t sources < <(find "${folders[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort)

echo "== clang-format: ${#sources[@]} files"
unformatted=$(printf '%s\0' "${sources[@]}" | xargs -0 -n 8 -P "$jobs" sh -c '
  for file do
    clang-format --style=file --dry-run --Werror "$file" >/dev/null 2>&1 || echo "$file"
  done' sh | LC_ALL=C sort)
if [ -n "$unformatted" ]; then
  echo "$unformatted" | sed 's/^/not formatted: /' >&2
  echo "format them from $root with: clang-format -i --style=file FILE..., or all of them with:" >&2
  echo "  find ${folders[*]} -type f \\( -name '*.cpp' -o -name '*.h' \\) -print0 |" \
    "xargs -0 clang-format -i --style=file" >&2
  status=1
fi

# clang-tidy reads the compile commands of the build; a build configured without them gets them
# (a new configure with the build's own cache, which rebuilds nothing).
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
escaped=$(printf '%s' "$root" | sed 's/[][\\.*^$+?(){}|]/\\&/g')
echo "== clang-tidy: the library, the channel, the wire toolkit and the programs"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Findings in the project's own headers count too; those in the generated and system headers not.
if ! run-clang-tidy -quiet -j "$jobs" -p "$build" \
  -header-filter="^$escaped/(include|src|platform|wire|tools)/" \
  "^$escaped/(src|platform|wire|tools)/" >"$log" 2>&1; then
  # Each finding once (a header's is reported by every file that includes it), without colours.
  sed 's/\x1b\[[0-9;]*m//g' "$log" |
    grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' | LC_ALL=C sort -u >&2 ||
    sed 's/\x1b\[[0-9;]*m//g' "$log" >&2
  echo "clang-tidy found the above" >&2
  status=1
fi
exit "$status"
