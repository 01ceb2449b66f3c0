#!/usr/bin/env bash
# The Debian package on this machine, as a user gets it: `cpack -G DEB`,
# `apt-get install ./quorvex_*.deb`, then `man quorvex`, `quorvex build` from
# the PATH, the bash completion through bash-completion's loader, a C host
# built through pkg-config, through find_package(quorvex) and with plain
# -lquorvex; then `apt-get remove quorvex` must take away every file that
# `dpkg -L quorvex` listed.  The machine is left as it was: the package is
# removed on every way out.
#
# It changes the system, so it runs only as root with apt, one at a time on
# the machine (a lock in /run/lock), and never touches a quorvex package that
# was installed before it started.  Exit 77 (skipped) otherwise, or when
# QUORVEX_SKIP_SYSTEM_INSTALL=1.
#
# Usage: deb_install_test.sh BUILD_DIR WORK_DIR CONSUMER_DIR EXAMPLE_DIR VERSION
set -euo pipefail
build_dir=$1 work=$2 consumer=$3 example=$4 version=$5
skip() { echo "skipped: $*"; exit 77; }

[[ ${QUORVEX_SKIP_SYSTEM_INSTALL:-0} == 1 ]] && skip "QUORVEX_SKIP_SYSTEM_INSTALL=1"
[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
command -v apt-get >/dev/null && command -v dpkg >/dev/null || skip "no apt-get/dpkg here"

# One run at a time on the machine, whichever checkout it comes from.
lock_dir=/run/lock
[[ -d $lock_dir ]] || lock_dir=/tmp
exec 9>"$lock_dir/quorvex-deb-install-test.lock"
flock -w 900 9 || { echo "FAIL: the package test lock stayed taken"; exit 1; }

# A run that was killed may have left its package behind (its marker says
# so); any other installed quorvex belongs to someone and is left alone.
marker=$lock_dir/quorvex-deb-install-test.installed
if dpkg-query -W -f='${Status}' quorvex 2>/dev/null | grep -q "install ok installed"; then
    [[ -f $marker ]] || skip "a quorvex package is installed on this machine; leaving it alone"
    apt-get purge -y -q -o DPkg::Lock::Timeout=600 quorvex >/dev/null
fi
rm -f "$marker"

export DEBIAN_FRONTEND=noninteractive
apt_opts=(-y -q -o DPkg::Lock::Timeout=600)
cleanup() {
    if [[ -f $marker ]]; then
        apt-get remove "${apt_opts[@]}" quorvex >/dev/null 2>&1 || dpkg -r quorvex >/dev/null 2>&1 || true
        rm -f "$marker"
    fi
    # Removal keeps dpkg's record of a package with a postrm script (for a
    # later purge); clear it so the machine is exactly as before.
    if [[ $(dpkg-query -W -f='${Status}' quorvex 2>/dev/null) == *config-files ]]; then
        dpkg --purge quorvex >/dev/null 2>&1 || true
    fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cd "$work"

# ---- The package --------------------------------------------------------------
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/deb" >cpack.log 2>&1 ||
    { cat cpack.log; fail "cpack -G DEB"; }
debs=("$work"/deb/quorvex_*.deb)
[[ -f ${debs[0]} && ${#debs[@]} -eq 1 ]] || fail "cpack made no single quorvex_*.deb: ${debs[*]}"
deb=${debs[0]}
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] ||
    fail "the package's version is $(dpkg-deb -f "$deb" Version), the project's $version"

touch "$marker"
(cd "$work/deb" && apt-get install "${apt_opts[@]}" "./$(basename "$deb")") >apt-install.log 2>&1 ||
    { cat apt-install.log; fail "apt-get install ./$(basename "$deb")"; }
dpkg-query -W -f='${Status} ${Version}' quorvex | grep -qx "install ok installed $version" ||
    fail "dpkg does not show quorvex $version installed"
dpkg -L quorvex >installed.list

# ---- The manual ---------------------------------------------------------------
[[ $(man -w quorvex) == /usr/share/man/man1/quorvex.1.gz ]] ||
    fail "man -w quorvex gives '$(man -w quorvex 2>&1)'"
manual=$(MANPAGER=cat MANWIDTH=80 LC_ALL=C.UTF-8 man quorvex 2>&1) || fail "man quorvex: $manual"
for want in "quorvex - build FAT16 and FAT32" "BUILD OPTIONS" "--cluster-size" "SOURCE_DATE_EPOCH" \
    "EXIT STATUS" "quorvex $version"; do
    grep -qF -- "$want" <<<"$manual" || fail "man quorvex does not show '$want'"
done

# ---- The command from the PATH --------------------------------------------------
[[ $(command -v quorvex) == /usr/bin/quorvex ]] || fail "quorvex on the PATH is $(command -v quorvex)"
version_line=$(env -u LD_LIBRARY_PATH quorvex --version)
[[ $version_line == "quorvex $version (library $version)" ]] || fail "quorvex --version: $version_line"
env -u SOURCE_DATE_EPOCH -u LD_LIBRARY_PATH quorvex build --label INSTALLED example.img "$example" \
    >build.log 2>&1 || { cat build.log; fail "quorvex build from the PATH"; }
fsck.fat -n example.img >fsck.log 2>&1 || { cat fsck.log; fail "fsck.fat of the installed command's image"; }
[[ -z $(MTOOLS_SKIP_CHECK=1 mdir -i example.img ::/docs 2>&1 | grep -i "not found") ]] ||
    fail "the installed command's image lacks /docs"

# ---- The bash completion, loaded the way an interactive bash loads it ------------
reply=$(bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    _completion_loader quorvex
    COMP_WORDS=(quorvex b); COMP_CWORD=1; _quorvex quorvex b quorvex
    printf "%s\n" "${COMPREPLY[@]}"
    COMP_WORDS=(quorvex build --cl); COMP_CWORD=2; _quorvex quorvex --cl build
    printf "%s\n" "${COMPREPLY[@]}"' 2>&1)
grep -qx build <<<"$reply" && grep -qx -- --cluster-size <<<"$reply" ||
    fail "bash-completion does not complete quorvex b / --cl: $reply"

# fish loads its completion from the package's vendor folder by itself (with
# a scratch home, so no user configuration takes part).
if command -v fish >/dev/null; then
    mkdir -p "$work/fish-home"
    reply=$(cd "$work" && HOME=$work/fish-home XDG_CONFIG_HOME=$work/fish-home XDG_DATA_HOME=$work/fish-home fish -c 'complete -C "quorvex b"; complete -C "quorvex build --cl"' 2>&1 | cut -f1)
    grep -qx build <<<"$reply" && grep -qx -- --cluster-size <<<"$reply" ||
        fail "fish does not complete quorvex b / --cl: $reply"
fi

# ---- Hosts of the installed library ---------------------------------------------
check_host() {  # check_host NAME PROGRAM
    local out
    out=$(env -u LD_LIBRARY_PATH "$2" "$1.img") || fail "the $1 host failed"
    [[ $out == "library $version" ]] || fail "the $1 host printed '$out'"
    fsck.fat -n "$1.img" >/dev/null || fail "fsck.fat of the $1 host's image"
    [[ $(MTOOLS_SKIP_CHECK=1 mtype -i "$1.img" ::/docs/hello.txt) == "written by the installed library" ]] ||
        fail "the $1 host's file does not read back"
}
env -u PKG_CONFIG_PATH pkg-config --exists quorvex || fail "pkg-config does not know quorvex"
[[ $(env -u PKG_CONFIG_PATH pkg-config --modversion quorvex) == "$version" ]] ||
    fail "pkg-config --modversion quorvex is $(pkg-config --modversion quorvex)"
# shellcheck disable=SC2046
cc "$consumer/host.c" $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs quorvex) -o pc-host ||
    fail "cc with pkg-config's flags"
check_host pc-host ./pc-host
cc "$consumer/host.c" -lquorvex -o plain-host || fail "cc host.c -lquorvex"
check_host plain-host ./plain-host
env -u CMAKE_PREFIX_PATH cmake -S "$consumer" -B cmake-host-build -DCMAKE_BUILD_TYPE=Release \
    >cmake-host.log 2>&1 || { cat cmake-host.log; fail "find_package(quorvex) of the installed package"; }
grep -q "/usr/lib/.*cmake/quorvex" cmake-host-build/CMakeCache.txt ||
    fail "find_package found quorvex elsewhere than in the installed package"
cmake --build cmake-host-build >>cmake-host.log 2>&1 || { cat cmake-host.log; fail "build of the CMake host"; }
check_host cmake-host ./cmake-host-build/host

# ---- Removal takes every file away ----------------------------------------------
apt-get remove "${apt_opts[@]}" quorvex >apt-remove.log 2>&1 || { cat apt-remove.log; fail "apt-get remove quorvex"; }
rm -f "$marker"
! dpkg-query -W -f='${Status}' quorvex 2>/dev/null | grep -q " installed$" ||
    fail "quorvex is still installed after apt-get remove"
left=()
while IFS= read -r path; do
    [[ -z $path || $path == /. ]] && continue
    if [[ -e $path || -L $path ]]; then
        # A directory may stay when another package owns it or it still holds
        # something of another package's; nothing of quorvex's own may stay.
        if [[ -d $path && ! -L $path ]] && { dpkg -S "$path" >/dev/null 2>&1 || [[ -n $(ls -A "$path") ]]; } &&
            [[ $(basename "$path") != *quorvex* ]]; then
            continue
        fi
        left+=("$path")
    fi
done <installed.list
((${#left[@]} == 0)) || fail "apt-get remove left: ${left[*]}"
[[ ! -e /usr/bin/quorvex ]] && ! man -w quorvex >/dev/null 2>&1 || fail "quorvex or its manual is still there"

echo "installed $(basename "$deb"): $(grep -vc '/$' installed.list) paths; all checks passed, package removed"
