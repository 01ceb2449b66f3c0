#!/usr/bin/env bash
# One version everywhere: the project's (CMakeLists.txt) is what the command
# prints for itself and for the library it loaded (quorvex_version()), what
# the pkg-config file, the CMake package and the Debian package say, what the
# manual page shows, and the newest entry of CHANGELOG.md.
#
# Usage: version_test.sh VERSION QUORVEX BUILD_DIR SOURCE_DIR
set -uo pipefail
version=$1 quorvex=$2 build=$3 source=$4
failures=0
check() {  # check WHAT FOUND
    if [[ $2 != "$version" ]]; then
        echo "FAIL: $1 says '$2', the project's version is $version"
        failures=$((failures + 1))
    fi
}

[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "FAIL: '$version' is not MAJOR.MINOR.PATCH"; exit 1; }
line=$("$quorvex" --version)
[[ $line =~ ^quorvex\ ([^ ]+)\ \(library\ ([^ ]+)\)$ ]] || { echo "FAIL: quorvex --version: $line"; exit 1; }
check "quorvex --version" "${BASH_REMATCH[1]}"
check "quorvex_version() (through quorvex --version)" "${BASH_REMATCH[2]}"
check "quorvex.pc" "$(sed -n 's/^Version: //p' "$build/quorvex.pc")"
check "quorvexConfigVersion.cmake" "$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/quorvexConfigVersion.cmake")"
check "the Debian package (CPackConfig.cmake)" "$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
check "the manual page" "$(sed -n 's/^\.TH QUORVEX 1 [^ ]* "quorvex \([^"]*\)".*/\1/p' "$build/doc/quorvex.1")"
check "the newest entry of CHANGELOG.md" "$(grep -m1 '^## ' "$source/CHANGELOG.md" | sed -E 's/^## \[?([^] ]+)\]?.*/\1/')"

((failures == 0)) || exit 1
echo "version $version everywhere"
