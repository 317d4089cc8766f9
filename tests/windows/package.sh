#!/usr/bin/env bash
# package.sh SETTINGS STEP: the Windows package, what a Windows developer unpacks.
#   make      the fixture windows_package: `cpack -G ZIP` into BUILD-package, unpacked in the check
#   contents  every file named in README.txt, the notices, our DLLs' version resources, the
#             others' DLLs stripped
#   caller    tests/consumer built against what the archive holds, and nothing else, run
#   remove    the unpacked copy removed (the ZIP stays)
# shellcheck source=tests/windows/check_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"
package_dir=$build_dir-package
unpacked=$check_dir/package
ours=(librsaapi.dll libplatform_logging.dll libplatform_messages.dll libplatform_command.dll)
theirs=(libcrypto-3.dll libssl-3.dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)

package_fail() {
  fail "the Windows package: $1"
}

# The unpacked archive's top folder.
package_tree() {
  tree=$(find "$unpacked" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  [ -n "$tree" ] || package_fail "nothing unpacked in $unpacked"
}

check_contents() {
  package_tree
  local held
  for held in include/rsaapi.h lib/librsaapi.dll.a "${ours[@]/#/bin/}" "${theirs[@]/#/bin/}" \
      README.txt COPYRIGHT.txt licenses/openssl/LICENSE.txt licenses/ace/COPYING \
      licenses/snacc/c++-lib-notice.txt licenses/snacc/COPYING licenses/gcc-runtime/copyright.txt \
      licenses/gcc-runtime/GPL-3.txt licenses/winpthreads/copyright.txt; do
    [ -s "$tree/$held" ] || package_fail "it holds no $held"
  done
  # README.txt names every file of the archive, or a folder of it ("lib\cmake\rsaapi\"), and says
  # which compiler a caller needs and the rule of FreeLibrary.
  readme=$(tr -d '\r' <"$tree/README.txt")
  local file path listed folder said
  while read -r file; do
    path=${file//\//\\}
    listed=no
    named "$path" && listed=yes
    folder=$path
    while [ "$listed" = no ] && [ "$folder" != "${folder%\\*}" ]; do
      folder=${folder%\\*}
      named "$folder\\" && listed=yes
    done
    [ "$listed" = yes ] || package_fail "README.txt does not name $path"
  done < <(cd "$tree" && find . -type f | sed 's|^\./||' | sort)
  for said in i686-w64-mingw32-g++ "DWARF-2 exceptions (dw2)" MSVC clang-cl FreeLibrary \
      OutputDebugString UTF-8 UTF-16; do
    grep -qF -- "$said" <<<"$readme" || package_fail "README.txt does not say $said"
  done
  # Our DLLs carry a version resource with the project's version; the others ship without debug
  # sections.
  local dll resource field
  for dll in "${ours[@]}"; do
    resource=$("$windres" -J coff -O rc -i "$tree/bin/$dll" 2>/dev/null) ||
      package_fail "bin/$dll has no resources"
    for field in "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
        'VALUE "FileDescription", "rsaapi' "FILEVERSION ${version//./, }, 0"; do
      grep -qF -- "$field" <<<"$resource" ||
        package_fail "the version resource of bin/$dll has no $field"
    done
  done
  for dll in "${theirs[@]}"; do
    if "$objdump" -h "$tree/bin/$dll" | grep -q '\.debug_'; then
      package_fail "bin/$dll ships with debug sections"
    fi
  done
  echo "-- the Windows package: every file named in README.txt, the notices, version resources of" \
    "${ours[*]}, and $(du -ch "${theirs[@]/#/$tree/bin/}" | tail -n 1 | cut -f1) of stripped DLLs"
}

# named TEXT: README.txt names TEXT as an entry, between blanks or at a line's ends.
named() {
  local pattern
  pattern=$(printf '%s' "$1" | sed 's/[][\.*^$+?(){}|]/\\&/g')
  grep -qE -- "(^|[[:space:]])$pattern([[:space:]]|\$)" <<<"$readme"
}

case $step in
  make)
    [ "$test_runtime" = no ] || package_fail "this build links the test-only Snacc runtime"
    rm -rf "$package_dir" "$unpacked"
    log=$check_dir/cpack.log
    (cd "$build_dir" && "$cpack" -G ZIP -B "$package_dir") >"$log" 2>&1 || {
      tail -n 40 "$log" >&2
      package_fail "cpack -G ZIP failed (log: $log)"
    }
    archive=$(find "$package_dir" -maxdepth 1 -name 'rsaapi-*-win32.zip' | head -n 1)
    [ -n "$archive" ] || package_fail "cpack made no rsaapi-*-win32.zip in $package_dir"
    mkdir -p "$unpacked"
    (cd "$unpacked" && "$cmake" -E tar xf "$archive") || package_fail "$archive does not unpack"
    echo "-- the Windows package: $archive"
    ;;
  contents)
    check_contents
    ;;
  caller)
    package_tree
    consumer_key
    "$cxx" -std=c++17 -I"$tree/include" "$source_dir/tests/consumer/consumer.cpp" \
      -L"$tree/lib" -lrsaapi -o "$check_dir/package_consumer.exe" ||
      package_fail "a caller does not build against it"
    on_wine "$tree/bin" "$check_dir/package_consumer.exe" "$modulus" "$exponent" "$private" ||
      package_fail "a caller built against it failed under Wine"
    ;;
  remove)
    rm -rf "$unpacked"
    ;;
  *)
    fail "usage: package.sh SETTINGS make|contents|caller|remove"
    ;;
esac
