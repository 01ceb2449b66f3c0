#!/usr/bin/env bash
# quorvex.exe with quorvex.dll under Wine turns the example tree into images
# (plain, a disk with an MBR, a GPT disk, a volume across the 4 GiB mark)
# that fsck.fat and mtools accept and that are byte for byte the images the
# Linux command builds from the same tree with the same time stamp; and adds
# a second tree to one of them as the Linux command does.
#
#   check_cli_win.sh WIN_DIR NATIVE_QUORVEX EXAMPLE_DIR SCRATCH
set -euo pipefail
win_dir=$1 native=$2 example=$3 scratch=$4
exe=$win_dir/quorvex.exe
[[ -f $exe && -f $win_dir/quorvex.dll ]] || { echo "no quorvex.exe/quorvex.dll in $win_dir"; exit 1; }

export WINEPREFIX=${WINEPREFIX:-$win_dir/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1
# mtools with its defaults for what it lists, whatever ~/.mtoolsrc or
# $MTOOLSRC say (the variables win over the configuration files).
export MTOOLS_LOWER_CASE=0 MTOOLS_NO_VFAT=0 MTOOLS_DOTTED_DIR=0 MTOOLS_NAME_NUMERIC_TAIL=1 \
  MTOOLS_TWENTY_FOUR_HOUR_CLOCK=1 MTOOLS_DATE_STRING=yyyy-mm-dd MTOOLS_FAT_COMPATIBILITY=0
unset MTOOLSRC

rm -rf "$scratch"
mkdir -p "$scratch"
wpath() { winepath -w "$1" 2>/dev/null; }

fail=0
check() {  # check NAME OFFSET ARGS...: build with both commands and compare
  local name=$1 offset=$2; shift 2
  local win_img=$scratch/$name-win.img lin_img=$scratch/$name-linux.img
  echo "== $name: quorvex.exe build $*"
  wine "$exe" build --timestamp 1700000000 --label EXAMPLE "$@" \
    "$(wpath "$win_img")" "$(wpath "$example")" </dev/null
  "$native" build --timestamp 1700000000 --label EXAMPLE "$@" "$lin_img" "$example" </dev/null
  # The first MiB (a partition table) and everything from the volume on;
  # what lies between is a hole in both.
  if ! cmp -s -n 1048576 "$win_img" "$lin_img" || ! cmp -s -i "$offset" "$win_img" "$lin_img" ||
     [[ $(stat -c %s "$win_img") != $(stat -c %s "$lin_img") ]]; then
    echo "FAIL: $name: the Windows and Linux images differ"; fail=1
  fi
  local vol=$win_img
  if [[ $offset != 0 ]]; then
    vol=$scratch/$name-volume.img
    dd if="$win_img" of="$vol" bs=1M iflag=skip_bytes skip="$offset" conv=sparse status=none
  fi
  local out
  out=$(fsck.fat -n "$vol" 2>&1) || { echo "FAIL: fsck.fat: $out"; fail=1; }
  if [[ $(printf '%s\n' "$out" | wc -l) -ne 2 ]]; then echo "FAIL: fsck.fat reports: $out"; fail=1; fi
  mdir -/ -i "$win_img@@$offset" ::/ >"$scratch/$name.mdir" 2>&1 || { echo "FAIL: mdir"; cat "$scratch/$name.mdir"; fail=1; }
  # Every file of the example is in the listing under its long name.
  while IFS= read -r -d '' f; do
    base=$(basename "$f")
    grep -qF -- "$base" "$scratch/$name.mdir" || { echo "FAIL: $name: $base not listed"; fail=1; }
  done < <(find "$example" -mindepth 1 -print0)
}

check plain 0
check mbr 1048576 --mbr --size 16M
# GUIDs derived from the tree in reproducible mode: the same on both.
check gpt 1048576 --gpt --size 16M
# A volume that starts just below 4 GiB into the image: its files lie on
# both sides of that mark.
check high 4294900224 --offset 4294900224 --size 8M
if ! sfdisk -d "$scratch/mbr-win.img" | grep -q 'start=        2048'; then
  echo "FAIL: the MBR partition does not start at sector 2048"; sfdisk -d "$scratch/mbr-win.img"; fail=1
fi
if ! out=$(sgdisk -v "$scratch/gpt-win.img") || ! grep -q 'No problems found' <<<"$out" ||
   ! sfdisk -d "$scratch/gpt-win.img" | grep -q 'start=        2048, size=       32768, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B'; then
  echo "FAIL: the GPT disk is not the one asked for"; printf '%s\n' "$out"; sfdisk -d "$scratch/gpt-win.img"; fail=1
fi

# quorvex.exe add: a second tree into the MBR disk's partition, found through
# the partition table, gives the image the Linux command's addition gives;
# adding it once more stops at the names that exist and leaves the image as
# it was, and no work directory behind.
second=$scratch/second
mkdir -p "$second/sub dir"
printf 'two\n' >"$second/second file.txt"
head -c 70000 /dev/zero | tr '\0' 'q' >"$second/sub dir/data.bin"
echo "== quorvex.exe add --to /more mbr-win.img"
wine "$exe" add --timestamp 1700000000 --to /more "$(wpath "$scratch/mbr-win.img")" \
  "$(wpath "$second")" </dev/null || { echo "FAIL: quorvex.exe add"; fail=1; }
"$native" add --timestamp 1700000000 --to /more "$scratch/mbr-linux.img" "$second" </dev/null
cmp -s "$scratch/mbr-win.img" "$scratch/mbr-linux.img" ||
  { echo "FAIL: quorvex.exe add and quorvex add give different images"; fail=1; }
cp "$scratch/mbr-win.img" "$scratch/mbr-before.img"
add_status=0
wine "$exe" add --to /more "$(wpath "$scratch/mbr-win.img")" "$(wpath "$second")" \
  </dev/null >/dev/null 2>&1 || add_status=$?
if [[ $add_status -ne 4 ]] || ! cmp -s "$scratch/mbr-win.img" "$scratch/mbr-before.img" ||
   compgen -G "$scratch/mbr-win.img.quorvex-*" >/dev/null; then
  echo "FAIL: adding names that exist under Wine: exit $add_status, or the image changed"; fail=1
fi

# This build reads no archives (Debian has no libarchive for mingw-w64): an
# archive source is refused with a message that says so, and no image is made.
tar -cf "$scratch/tree.tar" -C "$example" .
for forced in "" "--source-format archive"; do
  set +e
  # shellcheck disable=SC2086
  out=$(wine "$exe" build $forced "$(wpath "$scratch/from-tar.img")" "$(wpath "$scratch/tree.tar")" \
        </dev/null 2>&1)
  rc=$?
  set -e
  if [[ $rc -ne 3 ]] || ! grep -q "does not read archives" <<<"$out" ||
     [[ -e $scratch/from-tar.img ]]; then
    echo "FAIL: an archive source under Wine ($forced): exit $rc: $out"; fail=1
  fi
done
# An argument starting with "/" is a path, not a Windows-style option: the
# build fails on the missing folder (exit status 6), not as a usage error.
slash_status=0
slash_out=$(wine "$exe" build /quorvex-no-such-folder/w2.img "$(wpath "$example")" 2>&1 </dev/null) ||
  slash_status=$?
if [[ $slash_status -ne 6 ]] || ! grep -q 'quorvex: .*w2\.img' <<<"$slash_out"; then
  echo "FAIL: '/w2.img' was not taken as a path (status $slash_status): $slash_out"; fail=1
fi

[[ $fail -eq 0 ]] && echo "quorvex.exe under Wine: images accepted and identical to the Linux ones"
exit $fail
