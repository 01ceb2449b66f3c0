#!/usr/bin/env bash
# quorvex build on a file system that shares extents: a small XFS with
# reflink, in a sparse file mounted through a loop device (root only; exit 77,
# skipped, with a message where that cannot be done).  The image's clusters
# lie on 4 KiB boundaries, so the in-kernel copies share the source's
# extents: the image costs the file system almost nothing beyond its FATs and
# directories, and it is byte for byte the image built with plain copies
# (QUORVEX_PLAIN_COPY=1).  fsck.fat and mtools judge it.
#
# Usage: reflink_test.sh QUORVEX WORK_DIR
set -euo pipefail
QUORVEX=$1
work=$2
skip() { echo "skipped: $*"; exit 77; }

[ "$(id -u)" = 0 ] || skip "needs root to mount a loop device"
command -v mkfs.xfs > /dev/null || skip "mkfs.xfs (xfsprogs) is not installed"
rm -rf "$work"
mkdir -p "$work/mnt"
truncate -s 512M "$work/xfs.img"
mkfs.xfs -q -m reflink=1 "$work/xfs.img" || skip "mkfs.xfs cannot make a reflink file system"
mount -o loop "$work/xfs.img" "$work/mnt" 2> "$work/mount.log" ||
  skip "this kernel cannot mount the XFS file: $(cat "$work/mount.log")"
trap 'umount "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT

tree=$work/mnt/tree
mkdir -p "$tree/a/b" "$tree/c"
python3 - "$tree" <<'PY'
import os, random, sys
tree = sys.argv[1]
rnd = random.Random(13)
for i in range(6):
    with open(os.path.join(tree, "a" if i % 2 else "c", "data %d.bin" % i), "wb") as f:
        f.write(rnd.randbytes((6 << 20) + i * 4096 + (i * 777 if i > 3 else 0)))
with open(os.path.join(tree, "a", "b", "small.txt"), "wb") as f:
    f.write(b"a few bytes\n")
with open(os.path.join(tree, "a", "b", "holes.bin"), "wb") as f:
    f.seek(4 << 20)
    f.write(rnd.randbytes(1 << 20))
    f.truncate(8 << 20)
PY
data=$(du -sb --apparent-size "$tree" | cut -f1)

used() { sync; df --block-size=1 --output=used "$work/mnt" | tail -1; }
before=$(used)
"$QUORVEX" build --timestamp 1700000000 --size 600M --verbose "$work/mnt/shared.img" "$tree" > "$work/verbose.log"
after=$(used)
grep -q "data clusters: on 4 KiB boundaries" "$work/verbose.log" ||
  { echo "FAIL: --verbose does not say the data clusters are aligned"; cat "$work/verbose.log"; exit 1; }
QUORVEX_PLAIN_COPY=1 "$QUORVEX" build --timestamp 1700000000 --size 600M "$work/mnt/plain.img" "$tree" > /dev/null
cmp "$work/mnt/shared.img" "$work/mnt/plain.img" ||
  { echo "FAIL: the image built with in-kernel copies differs from the one built with plain copies"; exit 1; }
fsck.fat -n "$work/mnt/shared.img" > "$work/fsck.log" || { cat "$work/fsck.log"; exit 1; }
mkdir "$work/back"
MTOOLS_SKIP_CHECK=1 mcopy -s -n -i "$work/mnt/shared.img" ::/a ::/c "$work/back/"
diff -r "$tree" "$work/back" || { echo "FAIL: mtools gives back other bytes"; exit 1; }
own=$((after - before))
echo "data $data bytes; the image's own use of the file system: $own bytes"
if [ $((own * 20)) -ge "$data" ]; then
  echo "FAIL: the image took $own bytes of the file system for $data bytes of data (5 % allowed)"
  exit 1
fi
echo ok
