#!/usr/bin/env bash
# Benchmark of `quorvex build` from archives against the same build from the
# extracted directory, with the decompressor alone as the floor of a
# compressed archive.  Tree A is the one of bench.sh (5,000 files, about
# 700 MiB, in 50 directories), made by the same generator, make_trees.py.
#
# Cases, side by side in one run (hyperfine, medians):
#   dir            quorvex build from the directory
#   tar            an uncompressed tar (read in place: headers, then data
#                  straight from the archive file)
#   tar.zst sorted tar --sort=name | zstd (read twice, nothing spooled)
#   tar.zst        tar | zstd in the file system's order (read twice, the
#                  members the build needs out of order spooled, in memory)
#   tar.zst file spool  the same with the spool in the file beside the image
#                  (QUORVEX_SPOOL_MEMORY=0)
#   tar.gz         tar | gzip (read once, every file spooled)
#   stdin tar.zst  the sorted tar.zst as standard input redirected from the
#                  file (seekable: read as the file is)
#   pipe tar.zst   a zstd stream through a pipe (cannot seek: spooled), with
#                  the same pipeline into /dev/null as its floor
#   zstd -dc       decompression alone, to /dev/null
#
# Usage: bench/cli/archive_bench.sh [--quick] [--keep] [WORK_DIR]
#   QUORVEX=path/to/quorvex (default: build/tools/quorvex); RUNS (default 5)
# Not part of CTest: it takes minutes and a few GiB of disk space.
set -euo pipefail

quick=0
keep=0
work=""
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) work="$arg" ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
QUORVEX="${QUORVEX:-$repo/build/tools/quorvex}"
RUNS="${RUNS:-5}"
work="${work:-${TMPDIR:-/tmp}/quorvex-archive-bench}"
export LC_ALL=C.UTF-8 SOURCE_DATE_EPOCH=1700000000

for tool in "$QUORVEX" hyperfine tar zstd gzip python3; do
  command -v "$tool" > /dev/null || { echo "archive_bench: $tool not found" >&2; exit 1; }
done

rm -rf "$work"
mkdir -p "$work"
[ "$keep" = 1 ] || trap 'rm -rf "$work"' EXIT
scale=1
[ "$quick" = 1 ] && scale=20

echo "Generating tree A in $work ..."
python3 "$here/make_trees.py" "$work" "$scale" A

cd "$work"
tar -cf a.tar -C treeA .
tar --sort=name -cf - -C treeA . | zstd -q -T1 -o a-sorted.tar.zst
zstd -q -T1 a.tar -o a.tar.zst
gzip -1 -c a.tar > a.tar.gz
sync

hyperfine -N -w 1 -r "$RUNS" --export-json times.json \
  -n dir "$QUORVEX build dir.img treeA" \
  -n tar "$QUORVEX build tar.img a.tar" \
  -n "tar.zst sorted" "$QUORVEX build zs.img a-sorted.tar.zst" \
  -n tar.zst "$QUORVEX build z.img a.tar.zst" \
  -n "tar.zst file spool" "env QUORVEX_SPOOL_MEMORY=0 $QUORVEX build zf.img a.tar.zst" \
  -n tar.gz "$QUORVEX build g.img a.tar.gz" \
  -n "zstd -dc sorted" "zstd -qdcf a-sorted.tar.zst -o /dev/null" \
  -n "zstd -dc" "zstd -qdcf a.tar.zst -o /dev/null" > hyperfine.log

# Through the shell: standard input redirected from the file, and a real
# pipe, which cannot seek.
hyperfine -w 1 -r "$RUNS" --export-json pipe.json \
  -n "stdin tar.zst" "$QUORVEX build p.img - < a-sorted.tar.zst" \
  -n "pipe tar.zst" "zstd -qdc a-sorted.tar.zst | zstd -q -c --fast | $QUORVEX build q.img -" \
  -n "pipe floor" "zstd -qdc a-sorted.tar.zst | zstd -q -c --fast > /dev/null" >> hyperfine.log

for img in tar.img zs.img z.img zf.img g.img p.img q.img; do
  cmp -s dir.img "$img" || { echo "archive_bench: $img differs from dir.img" >&2; exit 1; }
done
echo "All images are byte-identical to the directory build."

python3 - times.json pipe.json <<'PY'
import json, sys
t = {}
for path in sys.argv[1:]:
    for r in json.load(open(path))["results"]:
        t[r["command"]] = r["median"]
d = t["dir"]
print("| case | median | ratio | to |")
print("|---|---:|---:|---|")
rows = [("dir", None, ""), ("tar", d, "dir"),
        ("tar.zst sorted", t["zstd -dc sorted"] + d, "zstd -dc + dir"),
        ("tar.zst", t["zstd -dc"] + d, "zstd -dc + dir"),
        ("tar.zst file spool", t["zstd -dc"] + d, "zstd -dc + dir"),
        ("tar.gz", d, "dir"),
        ("stdin tar.zst", t["zstd -dc sorted"] + d, "zstd -dc + dir"),
        ("pipe tar.zst", t["pipe floor"] + d, "the pipe alone + dir"),
        ("zstd -dc sorted", None, ""), ("zstd -dc", None, "")]
for name, base, what in rows:
    ratio = "%.2f×" % (t[name] / base) if base else ""
    print("| %s | %.3f s | %s | %s |" % (name, t[name], ratio, what))
PY
