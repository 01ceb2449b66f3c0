#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine, as
# root.  Safe to run again: packages already present are skipped, and apt is
# only consulted when something is missing.  Never asks a question, so it
# works without a terminal (CI).
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
export APT_LISTCHANGES_FRONTEND=none
export NEEDRESTART_MODE=a

# Native build and tests.
packages=(
  cmake g++ ninja-build make pkg-config
  libgtest-dev libgmock-dev libcli11-dev libarchive-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  python3
)
# Style checks: clang-format and clang-tidy (with run-clang-tidy).
packages+=(clang-format clang-tidy)
# Windows build: mingw-w64 for i686 and Wine to run the result.
packages+=(g++-mingw-w64-i686 wine wine32:i386)
# The Windows archive: llvm-dlltool makes the import library for Microsoft's
# linker; clang (above) and lld-link build a host for Microsoft's ABI with it.
packages+=(llvm lld)
# Peer tools the tests read images back with.
packages+=(dosfstools mtools p7zip-full fdisk sleuthkit)
# The manual page and the shell completions: man (with groff) shows and
# checks the page, bash-completion loads the bash completion as an
# interactive bash does, fish runs its own.
packages+=(man-db groff-base bash-completion fish)
# sgdisk and gdisk check GPT disks.
packages+=(gdisk)
# Archive tools the tests pack trees with (tar and gzip come with every
# Debian system), and git for the `git archive` recipe.
packages+=(libarchive-tools cpio zip zstd lz4 xz-utils bzip2 git)
# strace makes a system call of the command fail on purpose (a rename).
packages+=(strace)
# The Unicode case-folding data the command's committed folding table is
# checked against (tools/quorvex/make_casefold_table.py).
packages+=(unicode-data)
# The reflink test makes and mounts a small XFS; the benchmarks (bench/) time
# with hyperfine and compare against genimage.
packages+=(xfsprogs hyperfine genimage)

if [[ $(id -u) -ne 0 ]]; then
  echo "setup.sh: run as root (it installs packages with apt-get)" >&2
  exit 1
fi

installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == "install ok installed" ]]
}

need_i386=0
if [[ "$(dpkg --print-architecture)" == amd64 ]] &&
   ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup.sh: enabling the i386 architecture (for wine32)"
  dpkg --add-architecture i386
  need_i386=1
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 && $need_i386 -eq 0 ]]; then
  echo "setup.sh: all packages present"
  exit 0
fi

echo "setup.sh: installing ${missing[*]}"
apt_opts=(-y -q -o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold)
apt-get update -q -o DPkg::Lock::Timeout=600 </dev/null
apt-get install "${apt_opts[@]}" "${missing[@]}" </dev/null

for p in "${missing[@]}"; do
  if ! installed "$p"; then
    echo "setup.sh: $p did not install" >&2
    exit 1
  fi
done
echo "setup.sh: done"
