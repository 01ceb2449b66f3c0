#!/usr/bin/env bash
# The Windows archive as a user gets it: `cpack -G ZIP` of the Windows build,
# unpacked, then under Wine the unpacked quorvex.exe builds the example tree,
# a C host built for Microsoft's ABI (clang --target=i686-pc-windows-msvc,
# linked by lld-link against lib/quorvex.lib) and one built with MinGW
# (against lib/libquorvex.dll.a) each build a volume; fsck.fat and mtools
# check every image.
#
#   check_zip.sh WIN_DIR EXAMPLE_DIR SCRATCH VERSION TESTS_DIR
set -euo pipefail
win_dir=$1 example=$2 scratch=$3 version=$4 tests=$5

export WINEPREFIX=${WINEPREFIX:-$win_dir/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1
unset MTOOLSRC

fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"

# ---- The archive ------------------------------------------------------------
cpack -G ZIP --config "$win_dir/CPackConfig.cmake" -B "$scratch/zip" >cpack.log 2>&1 ||
    { cat cpack.log; fail "cpack -G ZIP"; }
zip=$scratch/zip/quorvex-$version-win32.zip
[[ -f $zip ]] || fail "cpack made no $(basename "$zip"): $(ls "$scratch/zip")"
mkdir unpacked
(cd unpacked && cmake -E tar xf "$zip") || fail "the archive does not unpack"
top=$scratch/unpacked/quorvex-$version-win32
[[ -d $top ]] || fail "the archive has no folder quorvex-$version-win32"
for f in bin/quorvex.exe bin/quorvex.dll include/quorvex.h lib/quorvex.def lib/libquorvex.dll.a \
    lib/quorvex.lib README-Windows.txt; do
    [[ -f $top/$f ]] || fail "the archive lacks $f"
done
grep -q "quorvex $version for Windows" "$top/README-Windows.txt" || fail "README-Windows.txt has no version"
grep -q $'\r$' "$top/README-Windows.txt" || fail "README-Windows.txt does not have Windows line ends"
# Only system DLLs, so the archive runs on a bare Windows.
for f in bin/quorvex.exe bin/quorvex.dll; do
    imports=$(i686-w64-mingw32-objdump -p "$top/$f" | awk '/DLL Name:/ {print tolower($3)}' | sort -u | tr '\n' ' ')
    for dll in $imports; do
        case $dll in kernel32.dll | msvcrt.dll | shell32.dll | user32.dll | advapi32.dll | quorvex.dll) ;;
        *) fail "$f imports $dll, which a bare Windows lacks" ;;
        esac
    done
done
# The MSVC import library names the functions as Microsoft's compiler
# decorates cdecl functions, and imports them from quorvex.dll.
for sym in __imp__GetInterface __imp__quorvex_version __imp__quorvex_set_log_sink \
    __imp__quorvex_clock_fixed __imp__quorvex_clock_local; do
    llvm-nm "$top/lib/quorvex.lib" | grep -qw -- "$sym" || fail "quorvex.lib has no $sym"
done

check_image() {  # check_image IMAGE TEXT
    local out
    out=$(fsck.fat -n "$1" 2>&1) || fail "fsck.fat $1: $out"
    [[ $(wc -l <<<"$out") -eq 2 ]] || fail "fsck.fat reports on $1: $out"
    [[ $(mtype -i "$1" ::/docs/hello.txt) == "$2" ]] || fail "$1: /docs/hello.txt does not read back"
}

# ---- The command, as unpacked --------------------------------------------------
wine "$top/bin/quorvex.exe" --version </dev/null >version.txt 2>&1 || { cat version.txt; fail "quorvex.exe --version"; }
[[ $(tr -d '\r' <version.txt) == "quorvex $version (library $version)" ]] ||
    fail "quorvex.exe --version: $(cat version.txt)"
wine "$top/bin/quorvex.exe" build --label EXAMPLE "$(winepath -w example.img)" "$(winepath -w "$example")" \
    </dev/null >build.txt 2>&1 || { cat build.txt; fail "the unpacked quorvex.exe build"; }
out=$(fsck.fat -n example.img 2>&1) || fail "fsck.fat of the example image: $out"
[[ $(wc -l <<<"$out") -eq 2 ]] || fail "fsck.fat reports on the example image: $out"
mdir -/ -i example.img ::/ >example.mdir 2>&1 || { cat example.mdir; fail "mdir of the example image"; }
while IFS= read -r -d '' f; do
    grep -qF -- "$(basename "$f")" example.mdir || fail "the example image lacks $(basename "$f")"
done < <(find "$example" -mindepth 1 -print0)

# ---- A host built for Microsoft's ABI, linked against quorvex.lib ----------------
# Debian has no Microsoft C runtime, so the host has none: it calls the
# library and KERNEL32 only, whose import library llvm-dlltool makes here.
printf 'LIBRARY kernel32.dll\nEXPORTS\nGetStdHandle@4\nWriteFile@20\nExitProcess@4\n' >kernel32.def
llvm-dlltool -m i386 -k -d kernel32.def -l kernel32.lib || fail "llvm-dlltool kernel32.lib"
clang --target=i686-pc-windows-msvc -ffreestanding -O1 -Wall -Wextra -Werror \
    -I"$top/include" -c "$tests/win/msvc_host.c" -o msvc_host.obj || fail "clang --target=i686-pc-windows-msvc"
lld-link /nologo /entry:host_start /subsystem:console /nodefaultlib /out:"$top/bin/msvc_host.exe" \
    msvc_host.obj "$top/lib/quorvex.lib" kernel32.lib || fail "lld-link against quorvex.lib"
i686-w64-mingw32-objdump -p "$top/bin/msvc_host.exe" | grep -q "DLL Name: quorvex.dll" ||
    fail "the MSVC-ABI host does not import quorvex.dll"
out=$(wine "$top/bin/msvc_host.exe" </dev/null | tr -d '\r') || fail "the MSVC-ABI host failed: $out"
[[ $out == "library $version" ]] || fail "the MSVC-ABI host printed '$out'"
check_image msvc-host.img "written by an MSVC-ABI host"

# ---- A host built with MinGW, linked against libquorvex.dll.a --------------------
i686-w64-mingw32-gcc -std=c99 -Wall -Wextra -Werror -I"$top/include" "$tests/cli/consumer/host.c" \
    -L"$top/lib" -lquorvex -o "$top/bin/mingw_host.exe" || fail "MinGW link against libquorvex.dll.a"
out=$(wine "$top/bin/mingw_host.exe" mingw-host.img </dev/null | tr -d '\r') || fail "the MinGW host failed: $out"
[[ $out == "library $version" ]] || fail "the MinGW host printed '$out'"
check_image mingw-host.img "written by the installed library"

echo "the Windows archive $(basename "$zip") passed: $(cd "$top" && find . -type f | wc -l) files"
