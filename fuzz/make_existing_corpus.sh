#!/bin/sh
# Writes the seed corpus of fuzz_existing into fuzz/corpus-existing/: small
# FAT16 and FAT32 volumes made by mkfs.fat + mcopy and by the quorvex command,
# each holding a little tree (subdirectories, long names, a deleted file),
# cut after their last nonzero byte (the target extends them with zeros).
#
#   fuzz/make_existing_corpus.sh [path/to/quorvex]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/fuzz/corpus-existing
quorvex=${1:-$root/build/tools/quorvex}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/tree/sub/deeper" "$work/tree/DOCS"
printf 'hello\n' >"$work/tree/readme.txt"
head -c 5000 /dev/zero | tr '\0' 'L' >"$work/tree/Long File Name.txt"
head -c 1500 /dev/zero | tr '\0' 'i' >"$work/tree/sub/inner.bin"
printf 'x' >"$work/tree/sub/deeper/leaf.dat"
printf 'c' >"$work/tree/DOCS/x.c"

cut_image() {  # image name: drop trailing zero bytes
    python3 - "$1" "$out/$2" <<'PY'
import sys
d = open(sys.argv[1], "rb").read().rstrip(b"\0")
open(sys.argv[2], "wb").write(d + b"\0" * (-len(d) % 512))
PY
}

make_mkfs() {  # name mkfs-options KiB
    rm -f "$work/i.img"
    mkfs.fat -C $2 "$work/i.img" "$3" >/dev/null 2>&1
    # mtools reads FAT32 only from 65525 clusters on (32 MiB, too big for a
    # seed): the small FAT32 volumes stay empty.
    if [ "${2#*32}" != "$2" ]; then
        cut_image "$work/i.img" "$1"
        return
    fi
    mcopy -s -i "$work/i.img" "$work/tree/"* ::/
    printf 'gone' >"$work/gone.txt"
    mcopy -i "$work/i.img" "$work/gone.txt" ::/gone.txt
    mdel -i "$work/i.img" ::/gone.txt
    cut_image "$work/i.img" "$1"
}

make_mkfs mkfs16-s1 "-F 16 -s 1" 2400
make_mkfs mkfs16-f1 "-F 16 -s 1 -f 1 -R 8" 2400
make_mkfs mkfs32-small "-F 32 -s 1" 4096
make_mkfs mkfs32-f1 "-F 32 -s 1 -f 1 -R 8" 4096
if [ -x "$quorvex" ]; then
    SOURCE_DATE_EPOCH=1700000000 "$quorvex" build --size 2400K --cluster-size 512 "$work/q.img" "$work/tree" >/dev/null
    cut_image "$work/q.img" library16
fi
ls -l "$out"
