#!/usr/bin/env bash
# Writes the seed corpus of the archive fuzz target (fuzz/corpus_archive/):
# one small tree packed in every format and compression the tests use, with
# a hard link, a symbolic link and an empty file, plus
# a truncated and a hostile tar.  Run it again only to change the seeds.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus_archive
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/t/d"
cd "$work"
printf 'hello\n' > t/a.txt
head -c 300 /dev/zero | tr '\0' x > t/d/b.bin
ln t/a.txt t/hard
ln -s a.txt t/sym
: > t/empty
touch -d @1600000000 t/a.txt t/d/b.bin t/empty t/d t
tar --format=gnu -cf "$out/gnu.tar" -C t .
bsdtar --format=pax -cf "$out/pax.tar" -C t .
tar --format=ustar -czf "$out/ustar.tar.gz" -C t .
tar --zstd -cf "$out/tar.zst" -C t .
bsdtar --lz4 -cf "$out/tar.lz4" -C t .
tar -cJf "$out/tar.xz" -C t .
tar -cjf "$out/tar.bz2" -C t .
(cd t && find . | cpio --quiet -o -H newc > "$out/newc.cpio")
(cd t && find . | cpio --quiet -o -H odc > "$out/odc.cpio")
(cd t && zip -qry "$out/x.zip" .)
(cd t && 7z a -bd -snl "$out/x.7z" . > /dev/null)
head -c 1800 "$out/pax.tar" > "$out/truncated.tar"
python3 - "$out/dotdot.tar" <<'PY'
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w", format=tarfile.USTAR_FORMAT) as t:
    for name in ("ok.txt", "../up.txt", "/abs.txt"):
        info = tarfile.TarInfo(name)
        info.size = 3
        t.addfile(info, io.BytesIO(b"abc"))
PY
