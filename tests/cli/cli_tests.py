#!/usr/bin/env python3
"""End-to-end tests of `quorvex build`.

Each test builds images from generated trees with the real command and reads
them back with independent tools: fsck.fat -n must find nothing to fix,
mcopy -s must give back the tree byte for byte, 7z must list (and extract)
the same names.  The error cases check the message, the exit status and that
no image is left behind.

Environment: QUORVEX (the command), QUORVEX_EXAMPLE (examples/rootfs),
QUORVEX_TEST_TMP (scratch folder).  Run one group with its class name as
argument, e.g. `cli_tests.py RoundTrip`.
"""
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

QUORVEX = os.environ.get("QUORVEX", "quorvex")
EXAMPLE = os.environ.get("QUORVEX_EXAMPLE", "")
TMP_ROOT = os.environ.get("QUORVEX_TEST_TMP", tempfile.gettempdir())

# mtools and 7z print names in the locale's character set.  mtools runs with
# its defaults for what it prints (dates, clock, case of short names), which a
# user's ~/.mtoolsrc, $MTOOLSRC or MTOOLS_* variables could change; the
# variables win over the configuration files.
TOOL_ENV = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8", MTOOLS_SKIP_CHECK="1",
                MTOOLS_FAT_COMPATIBILITY="0", MTOOLS_LOWER_CASE="0", MTOOLS_NO_VFAT="0",
                MTOOLS_DOTTED_DIR="0", MTOOLS_NAME_NUMERIC_TAIL="1",
                MTOOLS_TWENTY_FOUR_HOUR_CLOCK="1", MTOOLS_DATE_STRING="yyyy-mm-dd")
for name in ("SOURCE_DATE_EPOCH", "MTOOLSRC"):
    TOOL_ENV.pop(name, None)


def run(args, env=None, cwd=None):
    e = dict(TOOL_ENV)
    if env:
        e.update(env)
    return subprocess.run([os.fsencode(a) if isinstance(a, bytes) else a for a in args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e, cwd=cwd)


def quorvex(*args, env=None):
    return run([QUORVEX] + list(args), env=env)


def make_tree(root, layout):
    """layout: {name: bytes | dict}; names may be str or bytes."""
    os.makedirs(root, exist_ok=True)
    for name, value in layout.items():
        path = os.path.join(os.fsencode(root), os.fsencode(name))
        if isinstance(value, dict):
            make_tree(path, value)
        else:
            with open(path, "wb") as f:
                f.write(value)


def read_tree(root):
    """{relative path (str): bytes for files, None for directories}."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirnames:
            out[os.path.normpath(os.path.join(rel, d))] = None
        for f in filenames:
            with open(os.path.join(dirpath, f), "rb") as fh:
                out[os.path.normpath(os.path.join(rel, f))] = fh.read()
    return out


def pattern(size, seed):
    """Deterministic bytes that differ at every offset and between files."""
    block = bytes((i * 131 + seed * 17 + (i >> 8)) & 0xFF for i in range(65536))
    return (block * (size // len(block) + 1))[:size]


def boot_field(image, offset, pos, width):
    with open(image, "rb") as f:
        f.seek(offset + pos)
        return int.from_bytes(f.read(width), "little")


def strace_works():
    if not shutil.which("strace"):
        return False
    return subprocess.run(["strace", "-o", os.devnull, "true"],
                          capture_output=True).returncode == 0


def volume_started(folder):
    """Whether a build has created its volume file in a work directory in
    folder (the directory is gone again when the build ends)."""
    try:
        return any(set(os.listdir(os.path.join(folder, d))) - {"lock"} for d in os.listdir(folder)
                   if os.path.isdir(os.path.join(folder, d)))
    except FileNotFoundError:
        return False


class ImageCase(unittest.TestCase):
    def setUp(self):
        os.makedirs(TMP_ROOT, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="cli-", dir=TMP_ROOT)

    def tearDown(self):
        subprocess.run(["chmod", "-R", "u+rwx", self.dir])
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def build_ok(self, image, source, *opts, env=None):
        r = quorvex("build", *opts, image, source, env=env)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return r

    def volume_copy(self, image, offset):
        """The volume alone, as a file, for tools that take no offset."""
        if offset == 0:
            return image
        out = image + ".volume"
        # Only the parts that hold data are copied, so the copy of a large
        # sparse image stays small and quick.
        with open(image, "rb") as src, open(out, "wb") as dst:
            end = os.fstat(src.fileno()).st_size
            pos = offset
            while pos < end:
                try:
                    pos = os.lseek(src.fileno(), pos, os.SEEK_DATA)
                except OSError:  # no data beyond pos
                    break
                hole = os.lseek(src.fileno(), pos, os.SEEK_HOLE)
                src.seek(pos)
                dst.seek(pos - offset)
                while pos < hole:
                    chunk = src.read(min(1 << 20, hole - pos))
                    dst.write(chunk)
                    pos += len(chunk)
            dst.truncate(end - offset)
        return out

    def check_image(self, image, source, offset=0, mtools=True, sevenzip=True):
        """fsck.fat clean, mcopy and 7z give back the tree.

        mtools turns characters beyond U+FFFF into "_" when it prints long
        names, and 7z takes the long-name checksum of an 8.3 name whose first
        byte is 0xE5 (stored as 0x05) to be wrong; trees with such names are
        checked with the other reader only."""
        volume = self.volume_copy(image, offset)
        r = run(["fsck.fat", "-n", volume])
        text = (r.stdout + r.stderr).decode(errors="replace")
        self.assertEqual(r.returncode, 0, text)
        # Its summary line names the image file, whose path may hold any word.
        findings = (r.stdout + r.stderr).replace(os.fsencode(volume), b"IMAGE")
        self.assertNotRegex(findings.decode(errors="replace"),
                            r"(?i)(differ|invalid|bad|lost|free cluster|reclaim|orphan)", text)
        expected = read_tree(source)

        out = self.path("mcopy-out")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        if os.listdir(source) and mtools:
            r = run(["mcopy", "-s", "-n", "-m", "-i", "%s@@%d" % (image, offset), "::/*", out + "/"])
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        if mtools:
            self.assertEqual(read_tree(out), expected, "mcopy -s gives back a different tree")
        if not sevenzip:
            shutil.rmtree(out, ignore_errors=True)
            if volume != image:
                os.unlink(volume)
            return

        r = run(["7z", "l", "-slt", "-tfat", volume])
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace"))
        # 7z names the image file and every entry too; only its own words
        # count (a tree may hold a file named Error.h).
        said = [line for line in (r.stdout + r.stderr).replace(os.fsencode(volume), b"IMAGE")
                .splitlines() if not line.startswith((b"Path = ", b"Short Name = "))]
        self.assertFalse([line for line in said if b"Error" in line], "7z reports errors")
        listed = {os.path.normpath(m.decode()) for m in
                  re.findall(rb"^Path = (.+)$", r.stdout, re.M)[1:]}
        self.assertEqual(listed, set(expected), "7z l lists other names")

        out7 = self.path("7z-out")
        shutil.rmtree(out7, ignore_errors=True)
        os.makedirs(out7)
        r = run(["7z", "x", "-tfat", "-o" + out7, volume])
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace"))
        self.assertEqual(read_tree(out7), expected, "7z x gives back a different tree")
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(out7, ignore_errors=True)
        if volume != image:
            os.unlink(volume)


# Trees of the round-trip table.
def tree_nested():
    sizes = [0, 1, 511, 512, 513, 2047, 4096, 100000, (1 << 20) + 3, 3 * (1 << 20)]
    files = {"size-%d.bin" % s: pattern(s, s % 251) for s in sizes}
    deep = {"leaf.txt": b"bottom\n"}
    for level in range(6, 0, -1):
        deep = {"level%d" % level: deep, "file%d.txt" % level: b"x" * level}
    return {"files": files, "deep": deep, "MixedCase Name.TXT": b"case kept\n",
            "empty-dir": {}, "a.b.c": b"dots", "+plus,comma;semi=eq[br]": b"replaced"}


def tree_names():
    return {
        "Grüße": {"Grüße an alle.txt": b"hallo\n"},
        "日本語": {"日本語のファイル.txt": "こんにちは\n".encode()},
        "x" * 200 + ".txt": b"two hundred and four\n",
        "y" * 255: b"the longest name\n",
        "é" * 127: b"254 bytes of UTF-8\n",
        " leading space": b"1",
        ".hidden": b"2",
        "trailing.dot.": b"3",
        "abcdefgé.txt": b"cut character\n",
    }


def tree_wide():
    files = {"file%04d.txt" % i: b"%d\n" % i for i in range(700)}
    files.update({"Long name number %03d with spaces.data" % i: pattern(i * 37, i)
                  for i in range(60)})
    return {"many": files, "top%02d" % 1: {"sub": {"f": b"z"}}}


def tree_beyond_bmp():
    return {"emoji 😀.txt": b"surrogate pair\n", "𝄞 music": {"clef 𝄞.txt": b"G\n"}}


def tree_literal_aliases():
    """Names of the ~N form that sort after longer names, which would have
    been given those very aliases had they been created first."""
    files = {"longfilename.txt": b"long\n", "longfi~0.txt": b"literal 0\n",
             "longfi~1.txt": b"literal 1\n", "longfilenames.txt": b"longer\n"}
    return {"aliases": files, **files}


def tree_long_after_short():
    """A 255-unit name (21 slots) after six short ones, in 512-byte clusters
    of 16 slots: the directory grows by two clusters at once."""
    files = {"s%d" % i: b"%d" % i for i in range(6)}
    files["z" * 255] = b"long\n"
    return {"d": files}


def tree_same_8_3_form():
    """Distinct names whose 8.3 form is the same once dots, spaces or case
    are set aside: the later ones get numeric aliases."""
    files = {"1.7.1.1.txt": b"a", "1.7.11.txt": b"b", "a b.txt": b"c", "ab.txt": b"d",
             "x.tar.gz": b"e", "xtar.gz": b"f", "a.b.c": b"g", "ab.c": b"h", "x+y": b"i",
             "x_y": b"j", "abcdef.gh.txt": b"k", "abcdefgh.txt": b"l", "AB~0.TXT": b"m",
             "Long File Name.txt": b"n", "longfi~0.txt": b"o"}
    return {"notes": files, "a b": {"in": b"1"}, "ab": {"in": b"2"}, **files}


def tree_e5_alias():
    return {"好.txt": b"first byte E5\n", "好": {"inside": b"1"}}


class RoundTrip(ImageCase):
    """Images of generated trees read back byte for byte."""

    def round_trip(self, tree, opts, readers):
        src = self.path("src")
        make_tree(src, tree)
        img = self.path("out.img")
        self.build_ok(img, src, *opts)
        self.check_image(img, src, **readers)
        return img

    def test_trees(self):
        table = [
            ("nested", tree_nested, [], {}),
            ("names", tree_names, [], {}),
            ("beyond U+FFFF", tree_beyond_bmp, [], {"mtools": False}),
            ("8.3 name starting with 0xE5", tree_e5_alias, [], {"sevenzip": False}),
            ("literal ~N names", tree_literal_aliases, [], {}),
            ("same 8.3 form", tree_same_8_3_form, [], {}),
            ("wide", tree_wide, [], {}),
            ("empty", lambda: {}, [], {}),
            ("small clusters", tree_nested, ["--cluster-size", "512", "--size", "16M"], {}),
            ("directory grows by two clusters", tree_long_after_short,
             ["--cluster-size", "512", "--size", "16M"], {}),
            ("large clusters", tree_nested, ["--cluster-size", "32K", "--size", "300M"], {}),
            ("fat32", tree_wide, ["--size", "600M"], {}),
            ("fat32 large clusters", tree_names, ["--size", "3G", "--cluster-size", "32K"], {}),
        ]
        for name, tree, opts, readers in table:
            with self.subTest(tree=name):
                shutil.rmtree(self.path("src"), ignore_errors=True)
                self.round_trip(tree(), opts, readers)

    def test_example_tree(self):
        if not EXAMPLE:
            self.skipTest("QUORVEX_EXAMPLE not set")
        img = self.path("example.img")
        self.build_ok(img, EXAMPLE)
        self.check_image(img, EXAMPLE)

    def test_geometry_follows_options(self):
        src = self.path("src")
        make_tree(src, {"a": b"1"})
        table = [
            # options, FAT type text at its boot-sector offset, sectors per cluster
            (["--size", "64M"], 54, b"FAT16", 4),
            (["--size", "64M", "--cluster-size", "8192"], 54, b"FAT16", 16),
            (["--size", "600M"], 82, b"FAT32", 8),
            (["--size", "600M", "--cluster-size", "4K"], 82, b"FAT32", 8),
            (["--size", "3G", "--cluster-size", "32768"], 82, b"FAT32", 64),
        ]
        for opts, type_at, fat_type, spc in table:
            with self.subTest(opts=opts):
                img = self.path("g.img")
                self.build_ok(img, src, *opts)
                with open(img, "rb") as f:
                    boot = f.read(512)
                self.assertEqual(boot[type_at:type_at + 5], fat_type)
                self.assertEqual(boot[13], spc)
                size = int(re.match(r"(\d+)([MG])", opts[1]).group(1)) << (
                    20 if opts[1].endswith("M") else 30)
                self.assertEqual(os.path.getsize(img), size)
                self.check_image(img, src)

    def test_small_size_takes_smaller_clusters(self):
        # The default cluster size gives too few clusters for FAT16 at these
        # sizes; a smaller one is taken instead.
        src = self.path("src")
        make_tree(src, {"a.txt": b"1", "d": {"b.bin": pattern(100000, 2)}})
        for size, cluster in [("3M", 512), ("4M", 512)]:
            with self.subTest(size=size):
                img = self.path("s.img")
                r = self.build_ok(img, src, "--size", size)
                self.assertIn(b"cluster size %d bytes" % cluster, r.stdout)
                self.assertEqual(boot_field(img, 0, 11, 2) * boot_field(img, 0, 13, 1), cluster)
                self.check_image(img, src)

    def test_label(self):
        src = self.path("src")
        make_tree(src, {"a": b"1"})
        img = self.path("l.img")
        self.build_ok(img, src, "--label", "BOOT_PART")
        r = run(["mlabel", "-s", "-i", img, "::"])
        self.assertIn(b"BOOT_PART", r.stdout)
        self.check_image(img, src)

    def test_automatic_size_is_printed_and_used(self):
        table = [
            ("tiny", {"a": b"1"}),
            ("6 MiB", {"big": pattern(6 << 20, 1)}),
            ("root beyond FAT16", {"root entry %03d with a long name" % i: b"" for i in range(200)}),
        ]
        for name, tree in table:
            with self.subTest(tree=name):
                src = self.path("src-" + name.replace(" ", "_"))
                make_tree(src, tree)
                img = self.path("auto.img")
                r = self.build_ok(img, src)
                m = re.search(rb"Volume size: .*\((\d+) sectors", r.stdout)
                self.assertIsNotNone(m, r.stdout)
                self.assertEqual(os.path.getsize(img), int(m.group(1)) * 512)
                self.check_image(img, src)

    def test_summary_matches_fsck(self):
        src = self.path("src")
        make_tree(src, tree_nested())
        img = self.path("s.img")
        r = self.build_ok(img, src, "--size", "32M")
        out = r.stdout.decode()
        used, free, total = map(int, re.search(
            r"clusters: (\d+) used, (\d+) free, (\d+) in all", out).groups())
        f = run(["fsck.fat", "-n", img]).stdout.decode()
        fu, ft = map(int, re.search(r"(\d+)/(\d+) clusters", f).groups())
        self.assertEqual((used, total), (fu, ft), out + f)
        self.assertEqual(used + free, total)
        tree = read_tree(src)
        files = sum(1 for v in tree.values() if v is not None)
        dirs = sum(1 for v in tree.values() if v is None)
        self.assertIn("%d directories, %d files, %d bytes" % (
            dirs, files, sum(len(v) for v in tree.values() if v)), out)

    def test_offset_without_partition_table(self):
        src = self.path("src")
        make_tree(src, tree_names())
        img = self.path("o.img")
        self.build_ok(img, src, "--offset", "64K", "--size", "8M")
        self.assertEqual(os.path.getsize(img), (64 << 10) + (8 << 20))
        self.check_image(img, src, offset=64 << 10)
        # The volume may lie anywhere in the first 4 GiB of the image and be
        # as large as a FAT volume can be; the image stays sparse.
        for opts, offset, size in [(["--offset", "4293000000"], 4293000000, None),
                                   (["--offset", "1M", "--size", "9G"], 1 << 20, 9 << 30)]:
            with self.subTest(opts=opts):
                r = self.build_ok(img, src, *opts)
                if size is None:
                    size = int(re.search(rb"\((\d+) sectors", r.stdout).group(1)) * 512
                self.assertEqual(os.path.getsize(img), offset + size)
                self.assertLess(os.stat(img).st_blocks * 512, 64 << 20)
                self.check_image(img, src, offset=offset)

    def test_symlinks_and_special_files(self):
        src = self.path("src")
        make_tree(src, {"real": {"inside.txt": b"inside\n"}, "file.txt": b"data\n"})
        os.symlink("file.txt", os.path.join(src, "link-to-file"))
        os.symlink("real", os.path.join(src, "link-to-dir"))
        os.symlink("missing", os.path.join(src, "dangling"))
        os.mkfifo(os.path.join(src, "fifo"))
        img = self.path("l.img")
        r = self.build_ok(img, src)
        err = r.stderr.decode()
        for name in ["link-to-file", "link-to-dir", "dangling"]:
            self.assertRegex(err, "warning: skipping symbolic link .*%s" % name)
        self.assertRegex(err, "warning: skipping .*fifo.*not a regular file")
        plain = self.path("plain")
        make_tree(plain, {"real": {"inside.txt": b"inside\n"}, "file.txt": b"data\n"})
        self.check_image(img, plain)

        r = self.build_ok(img, src, "--follow-links")
        make_tree(plain, {"link-to-file": b"data\n", "link-to-dir": {"inside.txt": b"inside\n"}})
        self.check_image(img, plain)
        self.assertRegex(r.stderr.decode(), "skipping symbolic link .*dangling")

    def test_library_lines_only_with_verbose(self):
        src = self.path("src")
        make_tree(src, {"a": b"1"})
        img = self.path("v.img")
        quiet = self.build_ok(img, src, "--size", "8M")
        self.assertNotIn(b"LAB_setcnt", quiet.stdout + quiet.stderr)
        loud = self.build_ok(img, src, "--size", "8M", "--verbose")
        self.assertIn(b"LAB_setcnt:16384\n", loud.stderr)
        self.assertNotIn(b"LAB_setcnt", loud.stdout)


class Reproducible(ImageCase):
    """Fixed time stamps give identical images; source times can be kept."""

    def test_same_bytes_every_run(self):
        src = self.path("src")
        make_tree(src, tree_nested())
        first, second, third = self.path("1.img"), self.path("2.img"), self.path("3.img")
        self.build_ok(first, src, env={"SOURCE_DATE_EPOCH": "1700000000", "TZ": "UTC"})
        self.build_ok(second, src, env={"SOURCE_DATE_EPOCH": "1700000000",
                                        "TZ": "Asia/Tokyo"})
        self.build_ok(third, src, "--timestamp", "1700000000", env={"TZ": "America/New_York"})
        with open(first, "rb") as a, open(second, "rb") as b, open(third, "rb") as c:
            data = a.read()
            self.assertEqual(data, b.read())
            self.assertEqual(data, c.read())
        # 1700000000 is 2023-11-14 22:13:20 UTC.
        listing = run(["mdir", "-i", first, "::/"]).stdout.decode()
        self.assertRegex(listing, r"2023-11-14\s+22:13")

    def test_one_time_rule(self):
        """FAT stamps hold wall-clock time without a zone: the local one of
        TZ by default, UTC with --utc, and UTC by default with a fixed time
        (--timestamp, SOURCE_DATE_EPOCH), which --local-time turns back."""
        src = self.path("src")
        make_tree(src, {"d": {"f": b"x"}})
        for p in (os.path.join(src, "d", "f"), os.path.join(src, "d")):
            os.utime(p, (1700000000, 1700000000))
        # 1700000000 is 2023-11-14 22:13:20 UTC.
        local = {"America/New_York": "2023-11-14 17:13:20", "Asia/Kolkata": "2023-11-15 03:43:20",
                 "UTC": "2023-11-14 22:13:20"}
        utc = "2023-11-14 22:13:20"
        table = [
            (["--timestamp", "1700000000"], {}, lambda tz: utc),
            ([], {"SOURCE_DATE_EPOCH": "1700000000"}, lambda tz: utc),
            (["--timestamp", "1700000000", "--local-time"], {}, lambda tz: local[tz]),
            (["--timestamp", "1700000000", "--utc"], {}, lambda tz: utc),
            (["--preserve-times"], {}, lambda tz: local[tz]),
            (["--preserve-times", "--utc"], {}, lambda tz: utc),
            (["--preserve-times"], {"SOURCE_DATE_EPOCH": "1800000000"}, lambda tz: utc),
            (["--preserve-times", "--local-time"], {"SOURCE_DATE_EPOCH": "1800000000"},
             lambda tz: local[tz]),
        ]
        img = self.path("t.img")
        for tz in local:
            for opts, env, want in table:
                with self.subTest(tz=tz, opts=opts, env=env):
                    self.build_ok(img, src, *opts, env=dict(env, TZ=tz))
                    day, clock = want(tz).split()
                    # mtools shows the stored fields as they are ...
                    listing = run(["mdir", "-i", img, "::/d"]).stdout.decode()
                    hour, minute = clock.split(":")[:2]
                    self.assertRegex(listing, r"(?m)^F .*%s\s+%d:%s\s+f$" % (day, int(hour), minute))
                    # ... and so does 7z, to the second, for the file and the folder.
                    r = run(["7z", "l", "-slt", "-tfat", img], env={"TZ": tz})
                    stamps = re.findall(r"^Modified = (.+)$", r.stdout.decode(), re.M)
                    self.assertEqual(stamps, [want(tz)] * 2, r.stdout.decode())
        # Without a fixed time: now, as local or as UTC wall-clock time.
        for opts, zone in [([], time.localtime), (["--utc"], time.gmtime)]:
            with self.subTest(opts=opts, tz="Asia/Kolkata"):
                os.environ["TZ"] = "Asia/Kolkata"
                time.tzset()
                try:
                    before = time.time()
                    self.build_ok(img, src, *opts, env={"TZ": "Asia/Kolkata"})
                    after = time.time()
                    r = run(["7z", "l", "-slt", "-tfat", img], env={"TZ": "Asia/Kolkata"})
                    stamp = re.findall(r"^Modified = (.+)$", r.stdout.decode(), re.M)[0]
                    seen = time.strftime("%Y-%m-%d %H:%M:%S", zone(before - 2)), \
                        time.strftime("%Y-%m-%d %H:%M:%S", zone(after + 2))
                    self.assertTrue(seen[0] <= stamp <= seen[1], (stamp, seen))
                finally:
                    os.environ.pop("TZ", None)
                    time.tzset()

    def test_mbr_image_is_reproducible(self):
        src = self.path("src")
        make_tree(src, tree_names())
        a, b = self.path("a.img"), self.path("b.img")
        for opts, env in [([], {"SOURCE_DATE_EPOCH": "86400000"}), (["--preserve-times"], {})]:
            with self.subTest(opts=opts):
                self.build_ok(a, src, "--mbr", *opts, env=env)
                self.build_ok(b, src, "--mbr", *opts, env=env)
                with open(a, "rb") as fa, open(b, "rb") as fb:
                    self.assertEqual(fa.read(), fb.read())
        # A fresh checkout carries other file times; unless they are stamped
        # into the volume, the image (disk signature included) stays the same.
        env = {"SOURCE_DATE_EPOCH": "86400000"}
        self.build_ok(a, src, "--mbr", env=env)
        for name in os.listdir(src):
            os.utime(os.path.join(src, name), (1234567890, 1234567890))
        self.build_ok(b, src, "--mbr", env=env)
        with open(a, "rb") as fa, open(b, "rb") as fb:
            self.assertEqual(fa.read(), fb.read())

    def test_timestamp_option_wins_over_environment(self):
        src = self.path("src")
        make_tree(src, {"a.txt": b"1"})
        img = self.path("t.img")
        self.build_ok(img, src, "--timestamp", "946684800", env={"SOURCE_DATE_EPOCH": "1700000000"})
        self.assertRegex(run(["mdir", "-i", img, "::/"]).stdout.decode(), r"2000-01-01\s+0:00")

    def test_time_stamps_outside_fat_dates(self):
        # FAT dates hold 1980 to 2107: the command warns and the library
        # stamps the nearest instant it can store.
        src = self.path("src")
        make_tree(src, {"a.txt": b"1"})
        img = self.path("t.img")
        for stamp, warning, shown in [
                ("100", r"before 1980.*1980-01-01 00:00:00", r"1980-01-01\s+0:00"),
                ("-86400", r"before 1980", r"1980-01-01\s+0:00"),
                ("5000000000", r"after 2107.*2107-12-31 23:59:58", r"2107-12-31\s+23:59"),
                ("4354819199", None, r"2107-12-31\s+23:59")]:
            with self.subTest(stamp=stamp):
                r = self.build_ok(img, src, "--timestamp", stamp)
                err = r.stderr.decode(errors="replace")
                if warning:
                    self.assertRegex(err, "warning: the time stamp " + re.escape(stamp) +
                                     " is " + warning)
                else:
                    self.assertNotIn("warning", err)
                self.assertRegex(run(["mdir", "-i", img, "::/"]).stdout.decode(), shown)
                self.check_image(img, src)

    def test_preserve_times(self):
        src = self.path("src")
        make_tree(src, {"old.txt": b"1", "dir": {"new.txt": b"2"}})
        # 2001-02-03 04:05:06 UTC and 2010-06-07 08:09:10 UTC
        os.utime(os.path.join(src, "old.txt"), (981173106, 981173106))
        os.utime(os.path.join(src, "dir", "new.txt"), (1275898150, 1275898150))
        os.utime(os.path.join(src, "dir"), (1275898150, 1275898150))
        img = self.path("p.img")
        # As local wall-clock time of TZ (winter and summer time) ...
        self.build_ok(img, src, "--preserve-times", env={"TZ": "Europe/Berlin"})
        root = run(["mdir", "-i", img, "::/"]).stdout.decode()
        sub = run(["mdir", "-i", img, "::/dir"]).stdout.decode()
        self.assertRegex(root, r"OLD\s+TXT\s+1 2001-02-03\s+5:05")
        self.assertRegex(root, r"DIR\s+<DIR>\s+2010-06-07\s+10:09")
        self.assertRegex(sub, r"NEW\s+TXT\s+1 2010-06-07\s+10:09")
        # ... or as UTC.
        self.build_ok(img, src, "--preserve-times", "--utc", env={"TZ": "Europe/Berlin"})
        root = run(["mdir", "-i", img, "::/"]).stdout.decode()
        sub = run(["mdir", "-i", img, "::/dir"]).stdout.decode()
        self.assertRegex(root, r"OLD\s+TXT\s+1 2001-02-03\s+4:05")
        self.assertRegex(root, r"DIR\s+<DIR>\s+2010-06-07\s+8:09")
        self.assertRegex(sub, r"NEW\s+TXT\s+1 2010-06-07\s+8:09")
        # With a fixed time as well, later source times are clamped to it.
        self.build_ok(img, src, "--preserve-times", "--timestamp", "1000000000")
        sub = run(["mdir", "-i", img, "::/dir"]).stdout.decode()
        root = run(["mdir", "-i", img, "::/"]).stdout.decode()
        self.assertRegex(sub, r"NEW\s+TXT\s+1 2001-09-09\s+1:46")
        self.assertRegex(root, r"OLD\s+TXT\s+1 2001-02-03\s+4:05")


def set_times(root, base=1600000000):
    """Gives every entry below root its own modification time (whole seconds,
    which every archive format keeps), deepest entries first."""
    entries = []
    for dirpath, dirnames, filenames in os.walk(root):
        entries += [os.path.join(dirpath, n) for n in dirnames + filenames]
    for i, path in enumerate(sorted(entries, key=lambda p: (-p.count(os.sep), p))):
        os.utime(path, (base + 7 * i, base + 7 * i), follow_symlinks=False)


def tar_member(name, data=b"", kind=None, link="", mtime=1500000000):
    """A tarfile member (name may be bytes) and its data."""
    import tarfile
    if isinstance(name, bytes):
        name = name.decode("utf-8", "surrogateescape")
    info = tarfile.TarInfo(name)
    info.mtime = mtime
    info.type = kind if kind is not None else tarfile.REGTYPE
    info.linkname = link
    info.size = len(data) if info.type == tarfile.REGTYPE else 0
    return info, data


def write_tar(path, members, fmt=None):
    import io
    import tarfile
    with tarfile.open(path, "w", format=fmt or tarfile.GNU_FORMAT,
                      encoding="utf-8", errors="surrogateescape") as t:
        for info, data in members:
            t.addfile(info, io.BytesIO(data) if info.type == tarfile.REGTYPE else None)


# Ways to pack a directory into an archive: name, tools needed, command
# (source directory, archive path) and whether it runs inside the source.
PACKERS = [
    ("tar", ["tar"], lambda s, a: ["tar", "-cf", a, "-C", s, "."]),
    ("tar.gz", ["tar", "gzip"], lambda s, a: ["tar", "-czf", a, "-C", s, "."]),
    ("tar.zst", ["tar", "zstd"], lambda s, a: ["tar", "--zstd", "-cf", a, "-C", s, "."]),
    ("tar.zst by name order", ["tar", "zstd"],
     lambda s, a: ["tar", "--sort=name", "--zstd", "-cf", a, "-C", s, "."]),
    ("tar.xz by name order", ["tar", "xz"],
     lambda s, a: ["tar", "--sort=name", "-cJf", a, "-C", s, "."]),
    ("pax (bsdtar)", ["bsdtar"], lambda s, a: ["bsdtar", "--format=pax", "-cf", a, "-C", s, "."]),
    ("tar.lz4 (bsdtar)", ["bsdtar", "lz4"], lambda s, a: ["bsdtar", "--lz4", "-cf", a, "-C", s, "."]),
    ("iso9660 (bsdtar)", ["bsdtar"], lambda s, a: ["bsdtar", "--format=iso9660", "-cf", a, "-C", s, "."]),
    ("cpio", ["cpio", "find"],
     lambda s, a: ["sh", "-c", 'cd "$1" && find . | cpio --quiet -o -H newc > "$2"', "-", s, a]),
    ("zip", ["zip"], lambda s, a: ["sh", "-c", 'cd "$1" && zip -qry "$2" .', "-", s, a]),
    ("7z", ["7z"], lambda s, a: ["sh", "-c", 'cd "$1" && 7z a -bd -snl "$2" . > /dev/null', "-", s, a]),
]


def zip64_claiming(name, claimed):
    """A zip archive of one deflated member whose zip64 headers claim it
    unpacks to claimed bytes (its data is 1 MiB of zeros): a zip bomb's
    ratio without its cost."""
    import struct
    import zlib
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = packer.compress(bytes(1 << 20)) + packer.flush()
    crc = zlib.crc32(bytes(1 << 20))
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 8, 0, 0x21, crc, 0xFFFFFFFF,
                        0xFFFFFFFF, len(name), 20) + name + struct.pack(
                            "<HHQQ", 1, 16, claimed, len(data))
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 8, 0, 0x21, crc,
                          0xFFFFFFFF, 0xFFFFFFFF, len(name), 28, 0, 0, 0, 0,
                          0xFFFFFFFF) + name + struct.pack("<HHQQQ", 1, 24, claimed, len(data), 0)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central),
                      len(local) + len(data), 0)
    return local + data + central + end
PACKER = {p[0]: p for p in PACKERS}


class Archives(ImageCase):
    """Archives and manifests as SOURCE: the very image of the extracted tree,
    and every hostile member refused."""

    EPOCH = {"SOURCE_DATE_EPOCH": "1700000000"}

    def pack(self, packer, src, name="tree"):
        label, tools, command = packer
        if not all(shutil.which(t) for t in tools):
            self.skipTest("%s not installed" % " ".join(tools))
        archive = self.path(name + "." + label.split()[0])
        if os.path.exists(archive):
            os.unlink(archive)
        r = run(command(src, archive))
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return archive

    def same_image(self, first, second):
        with open(first, "rb") as a, open(second, "rb") as b:
            return a.read() == b.read()

    def test_packed_trees_give_the_directory_image(self):
        trees = [("nested", tree_nested, []), ("names", tree_names, []),
                 ("wide", tree_wide, []), ("literal ~N names", tree_literal_aliases, []),
                 ("8.3 name starting with 0xE5", tree_e5_alias, []),
                 ("names sharing an 8.3 form", lambda: {
                     "1.7.1.1.txt": b"a", "1.7.11.txt": b"b", "a b.txt": b"c", "ab.txt": b"d",
                     "README.TXT": b"e", "readme.txt~": b"f"}, []),
                 ("small clusters", tree_long_after_short, ["--cluster-size", "512", "--size", "16M"])]
        for tree_name, tree, opts in trees:
            src = self.path("src-" + tree_name.replace(" ", "_").replace("~", "-"))
            make_tree(src, tree())
            set_times(src)
            for times in ([], ["--preserve-times"]):
                from_dir = self.path("dir.img")
                self.build_ok(from_dir, src, *opts, *times, env=self.EPOCH)
                if not times:
                    self.check_image(from_dir, src, sevenzip="E5" not in tree_name)
                for packer in PACKERS:
                    with self.subTest(tree=tree_name, packer=packer[0], times=times):
                        archive = self.pack(packer, src)
                        img = self.path("archive.img")
                        self.build_ok(img, archive, *opts, *times, env=self.EPOCH)
                        self.assertTrue(self.same_image(img, from_dir),
                                        "%s of %s gives another image" % (packer[0], tree_name))

    def test_standard_input_and_mbr(self):
        src = self.path("src")
        make_tree(src, tree_nested())
        set_times(src)
        from_dir = self.path("dir.img")
        for opts in ([], ["--mbr", "--preserve-times"]):
            self.build_ok(from_dir, src, *opts, env=self.EPOCH)
            # (7z is read by seeking: through a pipe it is copied into a file first.)
            for packer in (PACKER["tar"], PACKER["tar.zst"], PACKER["zip"], PACKER["7z"]):
                with self.subTest(packer=packer[0], opts=opts):
                    archive = self.pack(packer, src)
                    img = self.path("stdin.img")
                    with open(archive, "rb") as f:
                        r = subprocess.run([QUORVEX, "build", *opts, img, "-"], stdin=f,
                                           capture_output=True, env=dict(TOOL_ENV, **self.EPOCH))
                    self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                    self.assertTrue(self.same_image(img, from_dir))
                    # Through a pipe, which cannot seek.
                    r = subprocess.run(["sh", "-c", 'a=$1 q=$2; shift 2; cat "$a" | "$q" build "$@" -',
                                        "-", archive, QUORVEX, *opts, img], capture_output=True,
                                       env=dict(TOOL_ENV, **self.EPOCH))
                    self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                    self.assertTrue(self.same_image(img, from_dir))

    def test_git_archive_recipe(self):
        if not shutil.which("git"):
            self.skipTest("git not installed")
        repo = self.path("repo")
        tree = tree_nested()
        del tree["empty-dir"]  # git keeps no empty directories
        make_tree(repo, tree)
        env = {"GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t",
               "GIT_COMMITTER_EMAIL": "t@t", "GIT_CONFIG_GLOBAL": os.devnull,
               "GIT_CONFIG_NOSYSTEM": "1"}
        for args in (["init", "-q"], ["add", "."], ["commit", "-qm", "tree"]):
            r = run(["git", "-C", repo] + args, env=env)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        img = self.path("git.img")
        r = subprocess.run(["sh", "-c", 'git -C "$1" archive HEAD | "$2" build "$3" -', "-", repo,
                            QUORVEX, img], capture_output=True, env=dict(TOOL_ENV, **self.EPOCH))
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        extracted = self.path("extracted")
        os.makedirs(extracted)
        r = subprocess.run(["sh", "-c", 'git -C "$1" archive HEAD | tar -x -C "$2"', "-", repo,
                            extracted], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        from_dir = self.path("dir.img")
        self.build_ok(from_dir, extracted, env=self.EPOCH)
        self.assertTrue(self.same_image(img, from_dir))
        self.check_image(img, extracted)

    def test_members_of_every_kind(self):
        import tarfile
        members = [
            tar_member("./", kind=tarfile.DIRTYPE),
            tar_member("./a.txt", b"first\n"),
            tar_member("hard", kind=tarfile.LNKTYPE, link="./a.txt"),
            tar_member("sym", kind=tarfile.SYMTYPE, link="/etc/passwd"),
            tar_member("dev", kind=tarfile.CHRTYPE),
            tar_member("pipe", kind=tarfile.FIFOTYPE),
            tar_member("/abs/b.txt", b"was absolute\n"),
            tar_member("implied/deeper/c.txt", b"no directory members\n"),
            tar_member("dup.txt", b"earlier\n"),
            tar_member("dup.txt", b"later wins\n"),
            tar_member("sym/inside.txt", b"a directory where a link was\n"),
        ]
        archive = self.path("kinds.tar")
        write_tar(archive, members)
        img = self.path("kinds.img")
        r = self.build_ok(img, archive, env=self.EPOCH)
        err = r.stderr.decode()
        self.assertRegex(err, r"warning: skipping symbolic link sym in the archive")
        self.assertRegex(err, r"warning: skipping dev in the archive: not a regular file")
        self.assertRegex(err, r"warning: skipping pipe in the archive: not a regular file")
        self.assertRegex(err, r"warning: removing the leading \"/\"")
        self.assertRegex(err, r"warning: dup.txt appears more than once in the archive; the later")
        expected = self.path("expected")
        make_tree(expected, {"a.txt": b"first\n", "hard": b"first\n",
                             "abs": {"b.txt": b"was absolute\n"},
                             "implied": {"deeper": {"c.txt": b"no directory members\n"}},
                             "dup.txt": b"later wins\n",
                             "sym": {"inside.txt": b"a directory where a link was\n"}})
        self.check_image(img, expected)
        from_dir = self.path("dir.img")
        self.build_ok(from_dir, expected, env=self.EPOCH)
        self.assertTrue(self.same_image(img, from_dir))

    def test_exclude_and_clashes_apply_to_members(self):
        archive = self.path("opts.tar")
        write_tar(archive, [tar_member("keep/a.txt", b"a\n"), tar_member("keep/b.o", b"obj"),
                            tar_member(".git/config", b"[core]\n"), tar_member("Read.me", b"1"),
                            tar_member("read.ME", b"2")])
        # Case clashes are checked as for a directory: refused by default...
        self.expect_refusal([archive], 4, r"names collide on the volume .*read\.ME")
        # ... renamed on request; --exclude patterns match member paths.
        img = self.path("opts.img")
        r = self.build_ok(img, archive, "--on-clash", "rename", "--exclude", "*.o",
                          "--exclude", ".git/", env=self.EPOCH)
        self.assertRegex(r.stderr.decode(), r"storing read\.ME .* as \"read \(2\)\.ME\"")
        expected = self.path("expected")
        make_tree(expected, {"keep": {"a.txt": b"a\n"}, "Read.me": b"1", "read (2).ME": b"2"})
        self.check_image(img, expected)

    def test_cpio_hard_links_carry_their_data_once(self):
        if not shutil.which("cpio"):
            self.skipTest("cpio not installed")
        src = self.path("src")
        make_tree(src, {"d": {"one.bin": pattern(5000, 3)}, "z.txt": b"z"})
        os.link(os.path.join(src, "d", "one.bin"), os.path.join(src, "two.bin"))
        os.link(os.path.join(src, "d", "one.bin"), os.path.join(src, "d", "three.bin"))
        archive = self.pack(PACKER["cpio"], src)
        img = self.path("links.img")
        self.build_ok(img, archive, env=self.EPOCH)
        self.check_image(img, src)
        from_dir = self.path("dir.img")
        self.build_ok(from_dir, src, env=self.EPOCH)
        self.assertTrue(self.same_image(img, from_dir))

    def test_manifest(self):
        host = self.path("host")
        make_tree(host, {"build": {"vmlinuz-6.1": pattern(300000, 5), "cfg.in": b"root=/dev/sda\n"}})
        # 2001-02-03 04:05:06 UTC, 2010-06-07 08:09:10 UTC, 2020-01-01 00:00:00 UTC
        manifest = self.path("boot.mtree")
        with open(manifest, "w") as f:
            f.write("#mtree\n"
                    "./boot type=dir time=981173106.0\n"
                    "./boot/kernel.img type=file contents=host/build/vmlinuz-6.1 time=1275898150.0"
                    " size=300000\n"
                    "./config.txt type=file contents=host/build/cfg.in time=1577836800\n")
        expected = self.path("expected")
        make_tree(expected, {"boot": {"kernel.img": pattern(300000, 5)},
                             "config.txt": b"root=/dev/sda\n"})
        os.utime(os.path.join(expected, "boot", "kernel.img"), (1275898150, 1275898150))
        os.utime(os.path.join(expected, "config.txt"), (1577836800, 1577836800))
        os.utime(os.path.join(expected, "boot"), (981173106, 981173106))
        for times in ([], ["--preserve-times"]):
            with self.subTest(times=times):
                img, from_dir = self.path("m.img"), self.path("dir.img")
                r = subprocess.run([QUORVEX, "build", *times, img, "--manifest", manifest],
                                   cwd=self.dir, capture_output=True,
                                   env=dict(TOOL_ENV, **self.EPOCH))
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                self.build_ok(from_dir, expected, *times, env=self.EPOCH)
                self.assertTrue(self.same_image(img, from_dir))
                self.check_image(img, expected)
        r = run(["mdir", "-i", self.path("m.img"), "::/boot"])
        self.assertRegex(r.stdout.decode(), r"KERNEL\s+IMG\s+300000 2010-06-07\s+8:09",
                         r.stderr.decode(errors="replace"))

    def expect_refusal(self, args, status, message, cwd=None, env=None):
        """The build fails with status and message, leaves no image and writes
        nothing anywhere: the scratch folder holds what it held before."""
        work = self.path("work")
        os.makedirs(work, exist_ok=True)
        before = sorted(os.listdir(self.dir)), sorted(os.listdir(work))
        image = os.path.join(work, "bad.img")
        r = subprocess.run([QUORVEX, "build", image] + args, capture_output=True,
                           cwd=cwd or work, env=dict(TOOL_ENV, **self.EPOCH, **(env or {})))
        err = r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, status, err)
        self.assertRegex(err, message)
        self.assertFalse(os.path.exists(image), "an image was left behind")
        self.assertEqual((sorted(os.listdir(self.dir)), sorted(os.listdir(work))), before,
                         "something was written")
        return err

    def test_hostile_archives(self):
        import gzip
        import tarfile
        import zipfile
        big = pattern(200000, 9)
        plain = [tar_member("ok.txt", b"fine\n"), tar_member("big.bin", big),
                 tar_member("after.txt", b"after\n")]
        whole = self.path("plain.tar")
        write_tar(whole, plain)
        with open(whole, "rb") as f:
            tar_bytes = f.read()
        cases = []

        def tar_case(name, members, status, message, fmt=None):
            path = self.path(name + ".tar")
            write_tar(path, members, fmt)
            cases.append((name, path, status, message))

        def raw_case(name, data, status, message):
            path = self.path(name)
            with open(path, "wb") as f:
                f.write(data)
            cases.append((name, path, status, message))

        tar_case("dotdot", [tar_member("ok.txt", b"1"), tar_member("../evil.txt", b"x")], 3,
                 r'refusing the archive member \.\./evil\.txt: it has a "\.\." component')
        tar_case("dotdot inside", [tar_member("a/b/../../../evil.txt", b"x")], 3,
                 r"refusing the archive member a/b/\.\./\.\./\.\./evil\.txt")
        tar_case("drive letter", [tar_member("C:/Windows/evil.dll", b"x")], 3,
                 r"refusing the archive member C:/Windows/evil\.dll: it is an absolute path")
        tar_case("hard link out", [tar_member("passwd", kind=tarfile.LNKTYPE,
                                              link="../../../etc/passwd")], 3,
                 r"refusing the archive member \.\./\.\./\.\./etc/passwd")
        tar_case("hard link to nothing", [tar_member("l", kind=tarfile.LNKTYPE, link="gone")], 3,
                 r"l is a hard link to gone, which is no file of the archive before it")
        tar_case("not UTF-8", [tar_member(b"caf\xe9.txt", b"latin-1")], 3,
                 r"member name caf\\xe9\.txt is not valid UTF-8", fmt=tarfile.GNU_FORMAT)
        # A header that states more than 4 GiB - 1 bytes is refused before
        # anything is read: nothing follows it here.
        huge = tarfile.TarInfo("huge.bin")
        huge.size = 5 << 30
        header = huge.tobuf(tarfile.GNU_FORMAT)
        raw_case("huge.tar", header + bytes(1024), 4,
                 r"cannot store huge\.bin of the archive .*5368709120 bytes.*at most 4294967295")
        raw_case("huge.tar.gz", gzip.compress(header + bytes(1024)), 4, r"huge\.bin.*5368709120")
        # Cut inside the data of big.bin, and the same compressed.
        cut = tar_bytes[:512 * 3 + 100000]
        raw_case("truncated.tar", cut, 3, r"ends inside the data of big\.bin|[Tt]runcated")
        raw_case("truncated.tar.gz", gzip.compress(cut), 3,
                 r"cannot read the archive .*[Tt]runcated.* \(in the member big\.bin\)")
        # A small archive (shorter than what the ISO 9660 reader looks at
        # when it bids) cut inside the header of its second member: not a
        # clean end.
        small_path = self.path("small.tar")
        write_tar(small_path, [tar_member("first.bin", pattern(3000, 4)),
                               tar_member("second.txt", b"second\n")])
        with open(small_path, "rb") as f:
            header_cut = f.read()[:512 + 3072 + 100]
        raw_case("header cut.tar", header_cut, 3,
                 r"cannot read the archive .*[Tt]runcated tar archive \(after the member first\.bin\)")
        raw_case("header cut.tar.gz", gzip.compress(header_cut), 3,
                 r"cannot read the archive .*[Tt]runcated tar archive")
        # A damaged header after the first member.
        damaged = bytearray(tar_bytes)
        damaged[512 + 512 + 148] ^= 0x55  # big.bin's header checksum
        raw_case("damaged.tar", bytes(damaged), 3,
                 r"cannot read the archive .*[Dd]amaged.* \(after the member ok\.txt\)")
        # A zip member that holds more data than its header says, and one
        # whose header claims 5 GiB (a zip bomb's ratio).
        zpath = self.path("src.zip")
        with zipfile.ZipFile(zpath, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("first.txt", b"first\n")
            z.writestr("zeros.bin", bytes(1 << 20))
        with open(zpath, "rb") as f:
            zdata = bytearray(f.read())

        def set_sizes(data, name, size):
            out = bytearray(data)
            for sig, at, name_len_at in ((b"PK\x03\x04", 22, 26), (b"PK\x01\x02", 24, 28)):
                pos = 0
                while (pos := out.find(sig, pos)) >= 0:
                    n = int.from_bytes(out[pos + name_len_at:pos + name_len_at + 2], "little")
                    hdr = 30 if sig == b"PK\x03\x04" else 46
                    if out[pos + hdr:pos + hdr + n] == name:
                        out[pos + at:pos + at + 4] = size.to_bytes(4, "little")
                    pos += 4
            return bytes(out)
        raw_case("longer.zip", set_sizes(zdata, b"zeros.bin", 1000), 3,
                 r"zeros\.bin holds more data than its header says \(1000 bytes\)")
        # One whose data stops short of what its header says: no file of
        # zeros up to that size.
        raw_case("shorter.zip", set_sizes(zdata, b"zeros.bin", 3 << 20), 3,
                 r"the data of zeros\.bin ends after 1048576 of the 3145728 bytes its header says")
        raw_case("bomb.zip", zip64_claiming(b"bomb.bin", 5 << 30), 4,
                 r"cannot store bomb\.bin of the archive .*5368709120 bytes")
        for name, path, status, message in cases:
            with self.subTest(case=name):
                self.expect_refusal([path], status, message)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.dir), "evil.txt")))

    def test_symbolic_link_out_is_not_followed(self):
        import tarfile
        outside = self.path("outside")
        os.makedirs(outside)
        archive = self.path("link.tar")
        write_tar(archive, [tar_member("esc", kind=tarfile.SYMTYPE, link=outside),
                            tar_member("esc/planted.txt", b"x")])
        img = self.path("l.img")
        r = self.build_ok(img, archive, env=self.EPOCH)
        self.assertRegex(r.stderr.decode(), r"skipping symbolic link esc")
        self.assertEqual(os.listdir(outside), [])
        expected = self.path("expected")
        make_tree(expected, {"esc": {"planted.txt": b"x"}})
        self.check_image(img, expected)

    def test_source_choice(self):
        src = self.path("src")
        make_tree(src, {"a.txt": b"1"})
        archive = self.pack(PACKER["tar"], src)
        manifest = self.path("m.mtree")
        with open(manifest, "w") as f:
            f.write("#mtree\n./a.txt type=file contents=src/a.txt\n"
                    "./b.txt type=file contents=src/missing.txt\n")
        # size= states what the file holds: a line that disagrees is refused,
        # also when the size comes from /set.
        resized = self.path("sizes.mtree")
        with open(resized, "w") as f:
            f.write("#mtree\n./a.txt type=file contents=src/a.txt size=1\n"
                    "/set size=2\n./b.txt type=file contents=src/a.txt\n")
        table = [
            (["--source-format", "dir", archive], 3, r"source .*tree\.tar is not a directory"),
            (["--source-format", "archive", src], 3, r"the archive .*src is a directory"),
            ([self.path("notes.txt")], 3, r"source .*notes\.txt is not a directory, nor an archive"),
            (["--manifest", manifest], 3, r"cannot read the manifest .*m\.mtree: .*missing\.txt"),
            (["--manifest", manifest, src], 2, r"--manifest takes the place of SOURCE"),
            (["--manifest", resized], 3,
             r"cannot read the manifest .*sizes\.mtree: its line for \./b\.txt says size=2, and "
             r"the file it names holds 1 bytes"),
            (["--source-format", "zip", src], 2, r"source-format"),
        ]
        with open(self.path("notes.txt"), "w") as f:
            f.write("not an archive\n")
        for args, status, message in table:
            with self.subTest(args=args):
                self.expect_refusal(args, status, message, cwd=self.dir)
        # Under "/unset size" a line states no size, so nothing is checked.
        unset = self.path("unset.mtree")
        with open(unset, "w") as f:
            f.write("#mtree\n/set size=999\n/unset size\n./c.txt type=file contents=src/a.txt\n")
        image = self.path("work", "unset.img")
        os.makedirs(os.path.dirname(image), exist_ok=True)
        r = subprocess.run([QUORVEX, "build", image, "--manifest", unset], cwd=self.dir,
                           capture_output=True, env=TOOL_ENV)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        expected = self.path("unset-expected")
        make_tree(expected, {"c.txt": b"1"})
        self.check_image(image, expected)
        # No input at all (a pipeline whose first command failed) is no
        # empty archive.
        image = self.path("work", "empty.img")
        r = subprocess.run([QUORVEX, "build", image, "-"], stdin=subprocess.DEVNULL,
                           capture_output=True, env=TOOL_ENV)
        self.assertEqual(r.returncode, 3, r.stderr.decode(errors="replace"))
        self.assertRegex(r.stderr.decode(), r"cannot read the archive standard input")
        self.assertFalse(os.path.exists(image))
        # A file-size limit met while the data is spooled (into the spool
        # file, memory kept for none): the build stops with its message, and
        # neither spool nor image is left.
        make_tree(self.path("big"), {"big.bin": pattern(3 << 20, 5)})
        big = self.pack(PACKER["tar.gz"], self.path("big"), "big")

        def limit():
            import resource
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
        os.makedirs(self.path("limited"))
        r = subprocess.run([QUORVEX, "build", self.path("limited", "x.img"), big],
                           capture_output=True, env=dict(TOOL_ENV, QUORVEX_SPOOL_MEMORY="0"),
                           preexec_fn=limit)
        self.assertEqual(r.returncode, 3, r.stderr.decode(errors="replace"))
        self.assertRegex(r.stderr.decode(), r"cannot write the spool file: File too large")
        self.assertEqual(os.listdir(self.path("limited")), [])
        img = self.path("f.img")
        r = self.build_ok(img, archive, "--follow-links")
        self.assertRegex(r.stderr.decode(), r"--follow-links has no meaning for an archive")
        self.check_image(img, src)

    def test_spool_memory(self):
        """What the first and second passes spool gives the directory's image
        whether it is kept in memory, in the spool file, or partly in each
        (QUORVEX_SPOOL_MEMORY below the larger files); a value that is no
        size is refused before anything is read."""
        src = self.path("src")
        make_tree(src, {"big.bin": pattern(300000, 1), "a": {"mid.bin": pattern(70000, 2),
                                                            "small.txt": b"small\n"},
                        "Z.BIN": pattern(90000, 3), "zeros.bin": bytes(200000)})
        from_dir = self.path("dir.img")
        self.build_ok(from_dir, src, env=self.EPOCH)
        for packer in (PACKER["tar.gz"], PACKER["tar.zst"], PACKER["tar.zst by name order"]):
            archive = self.pack(packer, src)
            for budget in ("0", "100000", "64M", ""):
                with self.subTest(packer=packer[0], budget=budget):
                    img = self.path("archive.img")
                    self.build_ok(img, archive, env=dict(self.EPOCH, QUORVEX_SPOOL_MEMORY=budget))
                    self.assertTrue(self.same_image(img, from_dir))
        self.expect_refusal([archive], 3, r"QUORVEX_SPOOL_MEMORY=1\.5G is not a size",
                            env={"QUORVEX_SPOOL_MEMORY": "1.5G"})

    def test_spool_without_room(self):
        """A spool that does not fit beside the image stops the build with its
        message, before the image is made: told ahead for what the second pass
        of a zstd archive will spool, told by the failed write for what a gzip
        archive's first pass spools.  (Memory is kept for none of it.)"""
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        for tool in ("zstd", "gzip", "mount"):
            if not shutil.which(tool):
                self.skipTest(tool + " not installed")
        # In name order, but the build creates Z.BIN first (a name that is its
        # own 8.3 name comes before the others): the second pass spools the
        # member before it (5,000,000 bytes) as it passes it.
        members = [tar_member("0 the long name.bin", pattern(5000000, 1)),
                   tar_member("Z.BIN", pattern(1000, 2))]
        plain = self.path("by-name.tar")
        write_tar(plain, members)
        zst, gz = plain + ".zst", plain + ".gz"
        for command in (["zstd", "-q", "-o", zst, plain], ["sh", "-c", 'gzip -c "$1" > "$2"', "-", plain, gz]):
            r = run(command)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        small = self.path("small")
        os.makedirs(small)
        r = run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", small])
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + r.stderr.decode(errors="replace"))
        try:
            for archive, message in [
                    (zst, r"not enough free space for the spool beside the image .*need 5000000 "
                          r"bytes there, and \d+ are free"),
                    (gz, r"cannot write the spool file: No space left on device")]:
                with self.subTest(archive=os.path.basename(archive)):
                    r = subprocess.run([QUORVEX, "build", os.path.join(small, "x.img"), archive],
                                       capture_output=True,
                                       env=dict(TOOL_ENV, QUORVEX_SPOOL_MEMORY="0"))
                    err = r.stderr.decode(errors="replace")
                    self.assertEqual(r.returncode, 3, err)
                    self.assertRegex(err, message)
                    self.assertEqual(os.listdir(small), [], "something was left beside the image")
        finally:
            run(["umount", small])


class VolumeType(ImageCase):
    """--fat, FAT32 below 512 MiB, the automatic size of trees FAT16 cannot
    hold, and the volume ID."""

    def fat_type_of(self, img, offset=0):
        with open(img, "rb") as f:
            f.seek(offset)
            boot = f.read(512)
        return boot[82:87] if boot[22:24] == b"\0\0" else boot[54:59]

    def test_fat32_below_512_mib(self):
        src = self.path("src")
        make_tree(src, tree_nested())
        img = self.path("f.img")
        for size in ("34M", "100M", "300M"):
            with self.subTest(size=size):
                r = self.build_ok(img, src, "--fat", "32", "--size", size)
                self.assertEqual(self.fat_type_of(img), b"FAT32")
                self.assertEqual(os.path.getsize(img), int(size[:-1]) << 20)
                self.assertIn("FAT32 volume", r.stdout.decode())
                self.check_image(img, src)
        # And FAT16 where the formatter by size would take FAT32.
        r = self.build_ok(img, src, "--fat", "16", "--size", "1G")
        self.assertEqual(self.fat_type_of(img), b"FAT16")
        self.check_image(img, src)
        # Sizes no such volume can have.
        for opts, message in [(["--fat", "32", "--size", "16M"], r"fewer than the 65526"),
                              (["--fat", "12"], r"--fat")]:
            with self.subTest(opts=opts):
                r = quorvex("build", *opts, self.path("bad.img"), src)
                self.assertEqual(r.returncode, 2, r.stderr.decode())
                self.assertRegex(r.stderr.decode(), message)

    def test_automatic_size_when_fat16_cannot_hold_the_tree(self):
        src = self.path("src")
        # A full FAT16 root: 600 entries of a few bytes.
        make_tree(src, {"file number %04d.txt" % i: b"%d" % i for i in range(600)})
        img = self.path("a.img")
        r = self.build_ok(img, src)
        self.assertEqual(self.fat_type_of(img), b"FAT32")
        self.assertLess(os.path.getsize(img), 40 << 20, r.stdout.decode())
        self.check_image(img, src)
        r = self.build_ok(img, src, "--fat", "32")
        self.assertLess(os.path.getsize(img), 40 << 20, r.stdout.decode())
        # FAT16 cannot: asked for, the build says so.
        r = quorvex("build", "--fat", "16", self.path("bad.img"), src)
        self.assertEqual(r.returncode, 5, r.stderr.decode())

    def volume_id_of(self, img, offset=0):
        probe = run(["blkid", "-p", "-O", str(offset), "-s", "UUID", "-o", "value", img])
        return probe.stdout.decode().strip()

    def test_volume_id(self):
        src = self.path("src")
        make_tree(src, tree_nested())
        other = self.path("other")
        make_tree(other, {"just": b"one file"})
        a, b, c = self.path("a.img"), self.path("b.img"), self.path("c.img")
        # As given; the boot sector and the FAT32 backup agree.
        for opts, field in [(["--size", "64M"], 39), (["--size", "600M"], 67),
                            (["--fat", "32", "--size", "40M"], 67)]:
            with self.subTest(opts=opts):
                self.build_ok(a, src, "--volume-id", "1234-abcd", *opts)
                self.assertEqual(self.volume_id_of(a), "1234-ABCD")
                self.assertEqual(boot_field(a, 0, field, 4), 0x1234ABCD)
                if field == 67:
                    self.assertEqual(boot_field(a, 6 * 512, field, 4), 0x1234ABCD)
                self.check_image(a, src)
        self.build_ok(a, src, "--mbr", "--volume-id", "CAFEF00D")
        self.assertEqual(self.volume_id_of(a, 1 << 20), "CAFE-F00D")
        # Reproducible: the same tree gives the same ID, another tree another.
        env = {"SOURCE_DATE_EPOCH": "1700000000"}
        self.build_ok(a, src, env=env)
        self.build_ok(b, src, env=env)
        self.build_ok(c, other, env=env)
        ids = [self.volume_id_of(x) for x in (a, b, c)]
        self.assertRegex(ids[0], r"^[0-9A-F]{4}-[0-9A-F]{4}$")
        self.assertNotEqual(ids[0], "0000-0000")
        self.assertEqual(ids[0], ids[1])
        self.assertNotEqual(ids[0], ids[2])
        # Plain builds: from the clock, never the same twice.
        self.build_ok(a, src)
        self.build_ok(b, src)
        self.assertNotEqual(self.volume_id_of(a), self.volume_id_of(b))
        for bad in ("1234", "1234-ABCG", "12345-ABCD", "-1234ABCD"):
            with self.subTest(bad=bad):
                r = quorvex("build", "--volume-id", bad, self.path("bad.img"), src)
                self.assertEqual(r.returncode, 2, r.stderr.decode())
                self.assertRegex(r.stderr.decode(), r"^quorvex: --volume-id")


class PartitionTable(ImageCase):
    """--mbr gives a disk image with one partition holding the volume."""

    def test_mbr(self):
        src = self.path("src")
        make_tree(src, tree_names())
        table = [
            # options, partition type, volume offset, volume sectors (None: automatic)
            ([], "e", 1 << 20, None),
            (["--size", "64M"], "e", 1 << 20, 131072),
            (["--size", "600M"], "c", 1 << 20, 1228800),
            (["--size", "16G"], "c", 1 << 20, 33554432),
            (["--size", "32M", "--offset", "4M"], "e", 4 << 20, 65536),
            (["--size", "16M", "--offset", "512"], "e", 512, 32768),
        ]
        for opts, ptype, offset, sectors in table:
            with self.subTest(opts=opts):
                img = self.path("d.img")
                r = self.build_ok(img, src, "--mbr", *opts)
                if sectors is None:
                    sectors = int(re.search(rb"\((\d+) sectors", r.stdout).group(1))
                self.assertEqual(os.path.getsize(img), offset + sectors * 512)
                dump = run(["sfdisk", "-d", img]).stdout.decode()
                parts = re.findall(r"start=\s*(\d+), size=\s*(\d+), type=(\w+)", dump)
                self.assertEqual(parts, [(str(offset // 512), str(sectors), ptype)], dump)
                self.assertEqual(boot_field(img, 0, 510, 2), 0xAA55)
                # Hidden sectors: the sectors before the volume, in the boot
                # sector and, on FAT32, in its backup.
                self.assertEqual(boot_field(img, offset, 28, 4), offset // 512)
                if ptype == "c":
                    self.assertEqual(boot_field(img, offset + 6 * 512, 28, 4), offset // 512)
                self.check_image(img, src, offset=offset)

    def test_disk_size_type_and_active(self):
        src = self.path("src")
        make_tree(src, tree_names())
        table = [
            # options, disk bytes, partition type as sfdisk shows it, bootable
            (["--disk-size", "256M"], 256 << 20, "e", False),
            (["--disk-size", "64M", "--offset", "4M"], 64 << 20, "e", False),
            (["--disk-size", "2G"], 2 << 30, "c", False),
            (["--disk-size", "256M", "--partition-type", "esp", "--active"], 256 << 20, "ef", True),
            (["--disk-size", "2G", "--partition-type", "data"], 2 << 30, "c", False),
            (["--size", "32M", "--partition-type", "0x0b"], None, "b", False),
            (["--partition-type", "DA", "--active"], None, "da", True),
        ]
        for opts, disk, ptype, bootable in table:
            with self.subTest(opts=opts):
                img = self.path("d.img")
                r = self.build_ok(img, src, "--mbr", *opts)
                offset = (4 << 20) if "4M" in opts else 1 << 20
                sectors = int(re.search(rb"\((\d+) sectors", r.stdout).group(1))
                if disk is not None:
                    # The whole file has exactly that size; the partition fills it.
                    self.assertEqual(os.path.getsize(img), disk)
                    self.assertEqual(offset + sectors * 512, disk)
                dump = run(["sfdisk", "-d", img]).stdout.decode()
                parts = re.findall(r"start=\s*(\d+), size=\s*(\d+), type=(\w+)(, bootable)?", dump)
                self.assertEqual(parts, [(str(offset // 512), str(sectors), ptype,
                                          ", bootable" if bootable else "")], dump)
                probe = run(["blkid", "-p", "-O", str(offset), img]).stdout.decode()
                self.assertIn('TYPE="vfat"', probe)
                self.check_image(img, src, offset=offset)
                os.unlink(img)

    def test_gpt_disk_size(self):
        # The volume takes what is left after the offset and before the
        # backup table's 1 MiB at the disk's end.
        src = self.path("src")
        make_tree(src, tree_names())
        for disk in (64 << 20, 256 << 20):
            with self.subTest(disk=disk):
                img = self.path("g.img")
                r = self.build_ok(img, src, "--gpt", "--disk-size", str(disk))
                sectors = int(re.search(rb"\((\d+) sectors", r.stdout).group(1))
                self.assertEqual(os.path.getsize(img), disk)
                self.assertEqual((1 << 20) + sectors * 512 + (1 << 20), disk)
                v = run(["sgdisk", "-v", img])
                self.assertIn("No problems found", v.stdout.decode())
                probe = run(["blkid", "-p", "-O", str(1 << 20), img]).stdout.decode()
                self.assertIn('TYPE="vfat"', probe)
                self.check_image(img, src, offset=1 << 20)
                os.unlink(img)

    def test_partition_options_refused(self):
        src = self.path("src")
        make_tree(src, {"a": b"1"})
        img = self.path("bad.img")
        table = [
            (["--disk-size", "256M"], r"--disk-size .*--mbr"),
            (["--partition-type", "esp"], r"--partition-type needs .*--mbr"),
            (["--active"], r"--active .*--mbr"),
            (["--mbr", "--disk-size", "256M", "--size", "64M"], r"either --disk-size"),
            (["--mbr", "--disk-size", "1M"], r"leaves no room"),
            (["--mbr", "--disk-size", "1000"], r"multiple of 512"),
            (["--gpt", "--disk-size", "2M"], r"leaves no room"),
            (["--gpt", "--active"], r"--active .*--mbr"),
            (["--mbr", "--partition-type", "0x100"], r"--partition-type takes esp, data"),
            (["--mbr", "--partition-type", "00"], r"--partition-type 0x00 marks an unused"),
            (["--mbr", "--partition-type", "fat"], r"--partition-type takes esp, data"),
        ]
        for opts, message in table:
            with self.subTest(opts=opts):
                r = quorvex("build", *opts, img, src)
                self.assertEqual(r.returncode, 2, r.stderr.decode())
                self.assertRegex(r.stderr.decode(), r"^quorvex: .*" + message)
                self.assertFalse(os.path.exists(img))


def renames_listed(stderr):
    """(source path, new name) of every entry the command says it renamed."""
    return re.findall(r'^quorvex: warning: storing (.*) as "([^"]*)": its name collides',
                      stderr, re.M)


def apply_renames(renames):
    """Renames the source entries as the command stored them, deepest first,
    so the source tree becomes what the volume should hold."""
    for path, name in sorted(renames, key=lambda r: -r[0].count("/")):
        os.rename(path, os.path.join(os.path.dirname(path), name))


class Trees(ImageCase):
    """What of a tree goes on the volume: clashes, exclusions, names Windows
    cannot open, unreadable files."""

    def clash_tree(self):
        return {"Makefile": b"1", "makefile": b"2", "\u00c4.txt": b"3", "\u00e4.txt": b"4",
                "\u00df": b"5", "SS": b"6", "ok.txt": b"7",
                "perl": {"Sys": {"a.pm": b"8"}, "sys": {"b.pm": b"9"}},
                "\u212a.txt": b"kelvin", "k.txt": b"k", "x.tar.gz": b"x", "X.TAR.GZ": b"X"}

    def test_clashes_are_listed_by_default(self):
        src = self.path("src")
        make_tree(src, self.clash_tree())
        r = quorvex("build", self.path("bad.img"), src)
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 4, err)
        self.assertFalse(os.path.exists(self.path("bad.img")))
        pairs = re.findall(r"^quorvex: names collide on the volume \(FAT ignores the case of "
                           r"letters\): (.*) and (.*) \(--on-clash", err, re.M)
        j = lambda *p: os.path.join(src, *p)
        self.assertEqual(sorted(pairs), sorted([
            (j("Makefile"), j("makefile")), (j("\u00c4.txt"), j("\u00e4.txt")),
            (j("perl", "Sys"), j("perl", "sys")), (j("k.txt"), j("\u212a.txt")),
            (j("X.TAR.GZ"), j("x.tar.gz"))]))
        # sharp s is no simple case folding of SS: those two are not listed.
        self.assertNotIn("\u00df", err)

    def test_skip_keeps_the_first_in_byte_order(self):
        src = self.path("src")
        make_tree(src, self.clash_tree())
        img = self.path("skip.img")
        r = self.build_ok(img, src, "--on-clash", "skip")
        err = r.stderr.decode()
        left_out = re.findall(r"^quorvex: warning: skipping (.*): its name collides", err, re.M)
        self.assertEqual(len(left_out), 5, err)
        for path in left_out:
            if os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        self.assertEqual(sorted(os.listdir(src)), sorted(
            ["Makefile", "\u00c4.txt", "\u00df", "SS", "ok.txt", "perl", "k.txt", "X.TAR.GZ"]))
        self.check_image(img, src)

    def test_rename_is_stable(self):
        images = []
        for order in (1, -1):
            src = self.path("src%d" % order)
            tree = self.clash_tree()
            # The same tree, its entries created in the other order.
            make_tree(src, dict(list(tree.items())[::order]))
            img = self.path("rename%d.img" % order)
            r = self.build_ok(img, src, "--on-clash", "rename", "--timestamp", "1700000000")
            renames = renames_listed(r.stderr.decode())
            shown = sorted((os.path.relpath(p, src), n) for p, n in renames)
            self.assertEqual(shown, sorted([
                ("makefile", "makefile (2)"), ("\u00e4.txt", "\u00e4 (2).txt"),
                ("perl/sys", "sys (2)"), ("\u212a.txt", "\u212a (2).txt"),
                ("x.tar.gz", "x.tar (2).gz")]))
            apply_renames(renames)
            self.check_image(img, src)
            images.append(img)
        with open(images[0], "rb") as a, open(images[1], "rb") as b:
            self.assertEqual(a.read(), b.read(), "the same tree gives the same image")

    def test_exclude(self):
        src = self.path("src")
        make_tree(src, {"main.c": b"c", "main.o": b"o", "build": {"out.bin": b"b"},
                        "docs": {"a": {"draft1.txt": b"d", "final.txt": b"f"},
                                 "draft0.txt": b"d0"},
                        "sub": {"x.o": b"o", "build": b"a file named build"},
                        "keep.txt": b"k"})
        patterns = self.path("patterns")
        with open(patterns, "w") as f:
            f.write("# drafts anywhere below docs\ndocs/**/draft*\n")
        img = self.path("ex.img")
        r = self.build_ok(img, src, "--exclude", "*.o", "--exclude", "build/",
                          "--exclude-from", patterns)
        self.assertEqual(r.stderr.decode().count("warning"), 0, r.stderr.decode())
        for gone in ("main.o", "build", "docs/a/draft1.txt", "docs/draft0.txt", "sub/x.o"):
            path = os.path.join(src, gone)
            shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        self.check_image(img, src)
        r = quorvex("build", "--exclude-from", self.path("missing"), self.path("bad.img"), src)
        self.assertEqual(r.returncode, 2, r.stderr.decode())
        self.assertRegex(r.stderr.decode(), r"^quorvex: --exclude-from: .*missing")

    def test_names_windows_cannot_open(self):
        src = self.path("src")
        names = {"CON": b"1", "prn.txt": b"2", "Aux.tar.gz": b"3", "nul": {"in": b"4"},
                 "COM1.log": b"5", "lpt9": b"6", "trailing.": b"7", "COM0": b"8",
                 "CONSOLE.txt": b"9", "LPT10": b"10"}
        make_tree(src, names)
        img = self.path("win.img")
        r = self.build_ok(img, src)
        err = r.stderr.decode()
        warned = re.findall(r"^quorvex: warning: .*/([^/]*): Windows cannot open an entry named "
                            r"(\w+) \(a device name\)", err, re.M)
        self.assertEqual(sorted(warned), sorted([
            ("CON", "CON"), ("prn.txt", "PRN"), ("Aux.tar.gz", "AUX"), ("nul", "NUL"),
            ("COM1.log", "COM1"), ("lpt9", "LPT9")]))
        self.assertEqual(len(re.findall(r"trailing\.: Windows drops a trailing dot", err)), 1, err)
        self.check_image(img, src)
        # --strict: every warning of the scan stops the build.
        for opts in (["--strict"], ["--strict", "--follow-links"]):
            r = quorvex("build", *opts, self.path("bad.img"), src)
            self.assertEqual(r.returncode, 4, r.stderr.decode())
            self.assertNotIn("warning", r.stderr.decode())
            self.assertFalse(os.path.exists(self.path("bad.img")))
        os.unlink(os.path.join(src, "trailing."))
        for name in names:
            if name != "trailing." and name not in ("COM0", "CONSOLE.txt", "LPT10"):
                path = os.path.join(src, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        os.symlink("COM0", os.path.join(src, "link"))
        r = quorvex("build", "--strict", self.path("bad.img"), src)
        self.assertEqual(r.returncode, 3, r.stderr.decode())
        self.assertRegex(r.stderr.decode(), r"^quorvex: skipping symbolic link")
        self.build_ok(self.path("ok.img"), src, "--strict", "--exclude", "link")

    def test_an_image_inside_its_own_tree_is_left_out(self):
        src = self.path("src")
        make_tree(src, {"small.txt": b"s" * 100, "big.bin": b"b" * 10000, "d": {"x": b"x"}})
        img = os.path.join(src, "in.img")
        self.build_ok(img, src)
        # Built again: the image of the first build stands in the tree now.
        r = self.build_ok(img, src)
        self.assertRegex(r.stderr.decode(), r"skipping .*in\.img: it is the image being built")
        listed = run(["mdir", "-b", "-/", "-i", img, "::/"]).stdout.decode()
        self.assertNotIn("in.img", listed.lower())
        self.assertEqual(run(["mtype", "-i", img, "::/small.txt"]).stdout, b"s" * 100)
        self.assertEqual(run(["mtype", "-i", img, "::/big.bin"]).stdout, b"b" * 10000)

    def test_every_unreadable_file_is_reported_before_anything_is_written(self):
        src = self.path("src")
        make_tree(src, {"a": {"locked1": b"1"}, "b": {"c": {"locked2": b"2"}}, "fine": b"3"})
        for p in ("a/locked1", "b/c/locked2"):
            os.chmod(os.path.join(src, p), 0)
        cmd = [QUORVEX, "build", self.path("bad.img"), src]
        if os.geteuid() == 0:
            # root reads every file; the build runs as nobody instead.
            if not shutil.which("setpriv"):
                self.skipTest("setpriv missing")
            os.chmod(self.dir, 0o777)
            cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
        r = run(cmd)
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 3, err)
        self.assertRegex(err, r"cannot read .*a/locked1")
        self.assertRegex(err, r"cannot read .*b/c/locked2")
        self.assertNotIn("Volume size", err)
        self.assertFalse(os.path.exists(self.path("bad.img")))


def copy_tree_of_the_machine(src, dst, big=128 << 10, keep=16 << 10):
    """Copies a tree of the build machine without its symbolic links and
    special files; a file above `big` bytes is cut to its first `keep` bytes,
    so every name is there but the bytes stay bounded."""
    for dirpath, dirnames, filenames in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        target = os.path.normpath(os.path.join(dst, rel))
        os.makedirs(target, exist_ok=True)
        for d in list(dirnames):
            if os.path.islink(os.path.join(dirpath, d)):
                dirnames.remove(d)
        for f in filenames:
            path = os.path.join(dirpath, f)
            try:
                st = os.lstat(path)
                if not stat.S_ISREG(st.st_mode):
                    continue
                with open(path, "rb") as fin, open(os.path.join(target, f), "wb") as fout:
                    fout.write(fin.read(keep) if st.st_size > big else fin.read())
            except OSError:
                continue


class RealTrees(ImageCase):
    """/usr/share/doc, /usr/include and /usr/lib/x86_64-linux-gnu of the
    build machine, copied once (files above 128 KiB cut to 16 KiB): their case
    clashes are listed by default and renamed with --on-clash rename, and the
    image gives back every file."""

    TREES = {"doc": "/usr/share/doc", "include": "/usr/include",
             "lib": "/usr/lib/x86_64-linux-gnu"}

    def test_machine_trees(self):
        src = self.path("src")
        for name, where in self.TREES.items():
            if os.path.isdir(where):
                copy_tree_of_the_machine(where, os.path.join(src, name))
        if not os.listdir(src):
            self.skipTest("none of the trees exists here")
        r = quorvex("build", self.path("bad.img"), src)
        err = r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, 4, err[-2000:])
        clashes = re.findall(r"^quorvex: names collide on the volume", err, re.M)
        self.assertFalse(os.path.exists(self.path("bad.img")))

        # The doc tree alone with the automatic size (its root holds more
        # entries than a FAT16 root): within 10 % of what mkfs.fat needs for
        # it, that is mkfs.fat's FAT32 of a tenth less cannot take it all.
        doc = os.path.join(src, "doc")
        if os.path.isdir(doc):
            img = self.path("doc.img")
            r = self.build_ok(img, doc, "--on-clash", "rename")
            ours = os.path.getsize(img)
            os.unlink(img)
            smaller = int(ours / 1.1) // 1024
            peer = self.path("peer.img")
            run(["mkfs.fat", "-F", "32", "-C", peer, str(smaller)])
            r = run(["mcopy", "-s", "-Q", "-D", "o", "-i", peer] +
                    [os.path.join(doc, n) for n in sorted(os.listdir(doc))] + ["::/"])
            self.assertNotEqual(r.returncode, 0, "mkfs.fat's volume of %d KiB holds the doc "
                                "tree that got %d bytes" % (smaller, ours))
            os.unlink(peer)

        img = self.path("trees.img")
        r = self.build_ok(img, src, "--on-clash", "rename")
        renames = renames_listed(r.stderr.decode(errors="replace"))
        self.assertEqual(len(renames), len(clashes), "one rename per clash listed")
        apply_renames(renames)
        self.check_image(img, src)


class Errors(ImageCase):
    """Every refusal names its cause, exits non-zero and leaves no image."""

    def expect_failure(self, args, status, message, env=None, image=None):
        image = image or self.path("bad.img")
        r = quorvex("build", *args, env=env)
        err = r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, status, err)
        self.assertRegex(err, message)
        self.assertFalse(os.path.exists(image), "an image was left behind")
        return err

    def test_source_problems(self):
        make_tree(self.path("plain"), {"f": b"1"})
        table = [
            ("missing", self.path("nope"), 3, r"source directory .*nope cannot be read"),
            ("a file", self.path("plain", "f"), 3, r"source .*plain/f is not a directory"),
        ]
        for name, src, status, message in table:
            with self.subTest(case=name):
                self.expect_failure([self.path("bad.img"), src], status, message)

    def test_unreadable_directory(self):
        if os.geteuid() == 0:
            self.skipTest("root reads every directory")
        src = self.path("src")
        make_tree(src, {"locked": {"f": b"1"}})
        os.chmod(os.path.join(src, "locked"), 0)
        self.expect_failure([self.path("bad.img"), src], 3, r"cannot read directory .*locked")

    def test_names_the_volume_cannot_hold(self):
        table = [
            ("colon", "a:b", r"character ':'"),
            ("asterisk", "a*b", r"character '\*'"),
            ("question mark", "a?b", r"character '\?'"),
            ("less-than", "a<b", r"character '<'"),
            ("greater-than", "a>b", r"character '>'"),
            ("bar", "a|b", r"character '\|'"),
            ("quote", 'a"b', r"character '\"'"),
            ("backslash", "a\\b", r"character '\\'"),
            ("control character", "a\x01b", r"control character"),
            ("trailing space", "name ", r"ends with a space"),
            ("dots only", "...", r"dots and spaces only"),
            ("invalid UTF-8", b"bad\xff.txt", r"not valid UTF-8"),
        ]
        for case, name, message in table:
            with self.subTest(case=case):
                src = self.path("src-%d" % len(os.listdir(self.dir)))
                make_tree(src, {"ok.txt": b"1", "sub": {name: b"x"}})
                shown = re.escape(os.path.join(src, "sub"))
                self.expect_failure([self.path("bad.img"), src], 4,
                                    "cannot store %s.*%s" % (shown, message))

    def test_collisions(self):
        table = [
            ("letter case", {"Readme.txt": b"1", "README.TXT": b"2"}, r"letters"),
            ("letter case of directories", {"Docs": {}, "docs": {}}, r"letters"),
        ]
        for case, tree, message in table:
            with self.subTest(case=case):
                src = self.path("src-%d" % len(os.listdir(self.dir)))
                make_tree(src, {"d": tree})
                self.expect_failure([self.path("bad.img"), src], 4,
                                    "names collide on the volume.*" + message)

    def test_file_of_four_gib(self):
        src = self.path("src")
        make_tree(src, {"small": b"1"})
        with open(os.path.join(src, "huge.bin"), "wb") as f:
            f.truncate(1 << 32)  # sparse
        self.expect_failure([self.path("bad.img"), src], 4,
                            r"cannot store .*huge\.bin.*4294967296 bytes")

    def test_tree_does_not_fit(self):
        src = self.path("src")
        make_tree(src, {"big": pattern(6 << 20, 3)})
        err = self.expect_failure(["--size", "5M", self.path("bad.img"), src], 5,
                                  r"does not fit in 5 MiB.*needs at least (\d+) bytes")
        # Both sizes it names are enough: in bytes and in KiB.
        for size in re.search(r"needs at least (\d+) bytes \(--size (\d+K)\)", err).groups():
            with self.subTest(size=size):
                img = self.path("fits.img")
                self.build_ok(img, src, "--size", size)
                self.check_image(img, src)
                os.unlink(img)
        root = self.path("root")
        make_tree(root, {"entry number %03d of the root" % i: b"" for i in range(200)})
        err = self.expect_failure(["--size", "64M", self.path("bad.img"), root], 5,
                                  r"FAT16 root directory holds 512 slots.*--size (\d+)K"
                                  r"( --\S+ \S+)*\), as a FAT32 volume")
        # The options it names: the smallest FAT32 volume, with small clusters.
        advice = re.search(r"\((--size \d+K(?: --\S+ \S+)*)\)", err).group(1).split()
        self.assertIn("--fat", advice)
        self.assertLess(int(advice[1][:-1]), 40 << 10)
        img = self.path("root.img")
        self.build_ok(img, root, *advice)
        self.check_image(img, root)
        # 256 names of two slots each fill the 512 slots of the root exactly,
        # unless a label entry takes one of them.
        full = self.path("full-root")
        make_tree(full, {"f%03d" % i: b"" for i in range(256)})
        img = self.path("full.img")
        self.build_ok(img, full, "--size", "64M")
        self.check_image(img, full)
        os.unlink(img)
        self.expect_failure(["--size", "64M", "--label", "FULL", self.path("bad.img"), full], 5,
                            r"FAT16 root directory holds 512 slots")

    def test_image_cannot_be_created(self):
        src = self.path("src")
        make_tree(src, {"f": b"1"})
        os.mkdir(self.path("a-directory"))
        os.mkfifo(self.path("a-fifo"))
        with open(self.path("target"), "wb") as f:
            f.write(b"keep me")
        os.symlink(self.path("target"), self.path("a-link"))
        table = [
            ("missing folder", self.path("no", "such", "bad.img"), r"cannot create image .*No such file"),
            ("empty path", "", r"image path is empty"),
            ("a directory", self.path("a-directory"), r"cannot create image .*it is a directory"),
            ("a fifo", self.path("a-fifo"), r"cannot create image .*it is a special file"),
            ("a symbolic link", self.path("a-link"), r"cannot create image .*it is a symbolic link"),
        ]
        if os.geteuid() == 0:
            # A device node must survive a build aimed at it (a copy of
            # /dev/null, so nothing real is at stake).
            os.mknod(self.path("a-device"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            table.append(("a device", self.path("a-device"),
                          r"cannot create image .*it is a special file"))
        before = sorted(os.listdir(self.dir))
        for case, image, message in table:
            with self.subTest(case=case):
                r = quorvex("build", image, src)
                self.assertEqual(r.returncode, 6, r.stderr)
                self.assertRegex(r.stderr.decode(), message)
                self.assertEqual(sorted(os.listdir(self.dir)), before)
        self.assertEqual(os.listdir(self.path("a-directory")), [])
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("a-fifo")).st_mode))
        self.assertEqual(os.readlink(self.path("a-link")), self.path("target"))
        with open(self.path("target"), "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        if os.geteuid() == 0:
            self.assertTrue(stat.S_ISCHR(os.lstat(self.path("a-device")).st_mode))

    def test_failure_leaves_nothing_behind(self):
        """A failed build leaves the folder of the image as it was, an image
        there before included; --keep-partial keeps the incomplete image."""
        src = self.path("src")
        make_tree(src, {"big": pattern(6 << 20, 3)})
        os.mkdir(self.path("out"))
        img = self.path("out", "x.img")
        with open(img, "wb") as f:
            f.write(b"old image")
        r = quorvex("build", "--size", "5M", img, src)
        self.assertEqual(r.returncode, 5, r.stderr)
        self.assertEqual(os.listdir(self.path("out")), ["x.img"])
        with open(img, "rb") as f:
            self.assertEqual(f.read(), b"old image")

    def test_terminated_build_leaves_no_image(self):
        src = self.path("src")
        make_tree(src, {"small": b"1"})
        with open(os.path.join(src, "sparse.bin"), "wb") as f:
            f.truncate(2 << 30)  # sparse, takes a while to copy
        os.mkdir(self.path("out"))
        img = self.path("out", "t.img")
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT,
                    signal.SIGUSR1, signal.SIGALRM):
            with self.subTest(signal=sig.name):
                p = subprocess.Popen([QUORVEX, "build", img, src], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=TOOL_ENV)
                # Wait until the volume file exists in the build's work
                # directory next to the image (its handlers are in place by
                # then), and signal at once: the copy of the 2 GiB is still
                # ahead, however fast the machine.
                while p.poll() is None and not volume_started(self.path("out")):
                    time.sleep(0.001)
                p.send_signal(sig)
                try:
                    out, err = p.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.communicate()
                    self.fail("the build did not stop")
                # As shells report a stop by a signal: 128 + its number.
                self.assertEqual(p.returncode, 128 + sig, err)
                self.assertRegex(err.decode(), r"interrupted by signal %d" % sig)
                self.assertEqual(os.listdir(self.path("out")), [])

    def test_killed_build_is_cleaned_up_by_the_next(self):
        src = self.path("src")
        make_tree(src, {"small": b"1"})
        with open(os.path.join(src, "sparse.bin"), "wb") as f:
            f.truncate(2 << 30)  # sparse, takes a while to copy
        out = self.path("out")
        os.mkdir(out)
        img = os.path.join(out, "k.img")
        with open(img, "wb") as f:
            f.write(b"old image")
        p = subprocess.Popen([QUORVEX, "build", img, src], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=TOOL_ENV)
        while p.poll() is None and not volume_started(out):
            time.sleep(0.001)
        p.kill()  # SIGKILL: no handler runs
        p.communicate()
        left = [d for d in os.listdir(out) if d != "k.img"]
        self.assertEqual(len(left), 1, left)
        with open(os.path.join(out, left[0], "lock")) as f:
            self.assertEqual(f.read().split("\n")[:2], [str(p.pid), img])
        # A directory whose builder runs (this test), one without a lock, and
        # one of a killed build that had moved an earlier image aside.
        alive = os.path.join(out, "other.img.quorvex-aaaaaa")
        os.mkdir(alive)
        with open(os.path.join(alive, "lock"), "w") as f:
            f.write("%d\n%s\n" % (os.getpid(), os.path.join(out, "other.img")))
        unlocked = os.path.join(out, "x.img.quorvex-bbbbbb")
        os.mkdir(unlocked)
        moved = os.path.join(out, "moved.img.quorvex-cccccc")
        os.mkdir(moved)
        with open(os.path.join(moved, "earlier"), "wb") as f:
            f.write(b"the user's image")
        with open(os.path.join(moved, "i"), "wb") as f:
            f.write(b"partial")
        with open(os.path.join(moved, "lock"), "w") as f:
            f.write("%d\n%s\n" % (p.pid, os.path.join(out, "moved.img")))
        os.truncate(os.path.join(src, "sparse.bin"), 0)
        r = self.build_ok(img, src)
        err = r.stderr.decode()
        self.assertEqual(len(re.findall(r"^quorvex: warning: removed .*no longer runs", err, re.M)),
                         2, err)
        self.assertEqual(sorted(os.listdir(out)),
                         sorted(["k.img", "moved.img", os.path.basename(alive),
                                 os.path.basename(unlocked)]))
        with open(os.path.join(out, "moved.img"), "rb") as f:
            self.assertEqual(f.read(), b"the user's image")
        self.check_image(img, src)

    def test_replaced_image_keeps_mode_and_owner(self):
        src = self.path("src")
        make_tree(src, {"a": b"1"})
        img = self.path("m.img")
        table = [(0o640, None), (0o604, None)]
        if os.geteuid() == 0:
            table.append((0o660, (65534, 65534)))  # nobody's, set by root
        for mode, owner in table:
            with self.subTest(mode=oct(mode), owner=owner):
                with open(img, "wb") as f:
                    f.write(b"old")
                os.chmod(img, mode)
                if owner:
                    os.chown(img, *owner)
                before = os.stat(img)
                self.build_ok(img, src)
                after = os.stat(img)
                self.assertEqual(stat.S_IMODE(after.st_mode), mode)
                self.assertEqual((after.st_uid, after.st_gid), (before.st_uid, before.st_gid))
                self.check_image(img, src)
                os.unlink(img)
        # A new image gets the default mode of new files (umask).
        self.build_ok(img, src)
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(stat.S_IMODE(os.stat(img).st_mode), 0o666 & ~umask)

    def test_sync_flushes_the_image_before_it_takes_its_name(self):
        if not strace_works():
            self.skipTest("strace cannot trace here")
        src = self.path("src")
        make_tree(src, {"a": b"1"})
        img = self.path("s.img")
        # (LeakSanitizer cannot run under ptrace.)
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        for opts, synced in [(["--sync"], True), ([], False)]:
            with self.subTest(opts=opts):
                trace = self.path("trace")
                r = run(["strace", "-f", "-o", trace, "-e",
                         "trace=fsync,fdatasync,rename,renameat,renameat2",
                         QUORVEX, "build", *opts, img, src], env={"ASAN_OPTIONS": asan})
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                with open(trace) as f:
                    calls = [line for line in f if re.search(r"fsync|rename", line)]
                names = [re.search(r"(fsync|fdatasync|rename\w*)", c).group(1) for c in calls]
                if synced:
                    self.assertIn("fsync", names)
                    first_rename = next(i for i, n in enumerate(names) if n.startswith("rename"))
                    self.assertLess(names.index("fsync"), first_rename, calls)
                else:
                    self.assertNotIn("fsync", names)
                self.check_image(img, src)

    def test_closed_output_and_file_size_limit(self):
        src = self.path("src")
        make_tree(src, {"a.txt": b"1", "big.bin": pattern(3 << 20, 5)})
        os.mkdir(self.path("out"))
        img = self.path("out", "t.img")
        # Standard output closed before the build writes to it (`... | true`):
        # the build goes on and completes the image.
        p = subprocess.Popen([QUORVEX, "build", img, src], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=TOOL_ENV)
        p.stdout.close()
        p.wait(timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr.read())
        p.stderr.close()
        self.check_image(img, src)
        os.unlink(img)
        # A file-size limit below the image's size: the write fails, the
        # build stops with its message and leaves nothing behind.
        def limit():
            import resource
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
        r = subprocess.run([QUORVEX, "build", img, src], capture_output=True, env=TOOL_ENV,
                           preexec_fn=limit)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"quorvex: ", r.stderr)
        self.assertEqual(os.listdir(self.path("out")), [])

    @unittest.skipUnless(strace_works(), "needs strace (and ptrace) to fail the writes")
    def test_full_disk_is_one_line(self):
        src = self.path("src")
        make_tree(src, {"a.txt": b"1", "big.bin": pattern(3 << 20, 5)})
        img = self.path("full.img")
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        # The build's writes of the volume, in a dry run: the first large
        # write is the first of big.bin's data.
        trace = self.path("trace")
        # Data through plain writes (not copied in the kernel), so they can fail.
        env = {"ASAN_OPTIONS": asan, "QUORVEX_PLAIN_COPY": "1"}
        r = run(["strace", "-f", "-o", trace, "-e", "trace=pwrite64",
                 QUORVEX, "build", img, src], env=env)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        with open(trace) as f:
            writes = [line for line in f if "pwrite64(" in line and "resumed" not in line]
        def count(w):
            m = re.search(r", (\d+), \d+\)\s+=", w)
            return int(m.group(1)) if m else 0
        first = next(i for i, w in enumerate(writes) if count(w) >= 65536) + 1
        os.unlink(img)
        for opts in ([], ["--verbose"]):
            with self.subTest(opts=opts):
                # Every write from the first of big.bin's on finds the disk full.
                r = run(["strace", "-f", "-o", os.devnull, "-e", "trace=pwrite64",
                         "-e", "inject=pwrite64:error=ENOSPC:when=%d+" % first,
                         QUORVEX, "build", *opts, img, src], env=env)
                err = r.stderr.decode()
                self.assertEqual(r.returncode, 1, err)
                self.assertFalse(os.path.exists(img))
                complaints = re.findall(r"quorvex: .*", err)
                self.assertEqual(len(complaints), 1, err)
                self.assertRegex(complaints[0], r"writing .*big\.bin failed")
                if opts:
                    # The library's own lines (some without a line end) before it.
                    self.assertIn("part write failed", err)
                    self.assertRegex(r.stdout.decode(), r"(?m)^adding /big\.bin \(3145728 bytes\)$")
                    self.assertRegex(r.stdout.decode(), r"(?m)^adding /a\.txt \(1 bytes\)$")
                else:
                    self.assertEqual(err.splitlines(), complaints, err)
                    self.assertIn("--verbose shows the library's log", complaints[0])

    @unittest.skipUnless(strace_works(), "needs strace (and ptrace) to fail a rename")
    def test_image_kept_when_the_new_one_cannot_move_into_place(self):
        src = self.path("src")
        make_tree(src, {"a.txt": b"1"})
        img = self.path("x.img")
        with open(img, "wb") as f:
            f.write(b"the earlier image")
        # The earlier image is moved aside (first rename), the new one fails
        # to take its name (second rename): the earlier one goes back.
        # (LeakSanitizer cannot run under ptrace: a sanitizer build leaves
        # the leak check to the other tests.)
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        r = run(["strace", "-f", "-o", os.devnull, "-e", "trace=rename,renameat,renameat2",
                 "-e", "inject=rename,renameat,renameat2:error=EIO:when=2",
                 QUORVEX, "build", img, src], env={"ASAN_OPTIONS": asan})
        self.assertEqual(r.returncode, 6, r.stderr)
        self.assertIn(b"cannot move the image into place", r.stderr)
        with open(img, "rb") as f:
            self.assertEqual(f.read(), b"the earlier image")
        self.assertEqual(sorted(os.listdir(self.dir)), ["src", "x.img"])

    def test_directory_no_volume_can_hold(self):
        # 21,846 names of three slots each: 65,540 slots with "." and "..",
        # beyond the 65,536 of any FAT directory, whatever the volume.
        src = self.path("src")
        os.makedirs(os.path.join(src, "crowded"))
        for i in range(21846):
            open(os.path.join(src, "crowded", "entry %05d.txt" % i), "wb").close()
        for opts in ([], ["--size", "1G"]):
            with self.subTest(opts=opts):
                self.expect_failure(opts + [self.path("bad.img"), src], 4,
                                    r"directory /crowded needs 65540 directory slots, more "
                                    r"than the 65536")

    def test_bad_options(self):
        src = self.path("src")
        make_tree(src, {"f": b"1"})
        img = self.path("bad.img")
        table = [
            (["--size", "1000"], None, r"multiple of 512"),
            (["--size", "lots"], None, r"not a byte count"),
            (["--size", "1M"], None, r"fewer than the 4087 FAT16 needs"),
            (["--size", "3T"], None, r"at most 4294967295 sectors"),
            (["--mbr", "--size", "2T"], None, r"sectors must have 32-bit numbers"),
            (["--offset", "4G"], None, r"below 4 GiB"),
            (["--cluster-size", "3000"], None, r"power of two"),
            (["--cluster-size", "64K"], None, r"power of two"),
            (["--size", "64M", "--cluster-size", "512"], None, r"more than the 65524"),
            (["--size", "2G", "--cluster-size", "32K", "--offset", "0"], None, r"fewer than the 65526"),
            (["--label", "TWELVE_CHARS"], None, r"at most 11 bytes"),
            (["--label", "A.B"], None, r"must not contain '\.'"),
            (["--label", "Grüße"], None, r"printable ASCII"),
            (["--label", " LEAD"], None, r"must not begin with a space"),
            (["--mbr", "--offset", "100"], None, r"multiple of 512"),
            (["--timestamp", "soon"], None, r"whole number"),
            (["--timestamp", ""], None, r"whole number"),
            ([], {"SOURCE_DATE_EPOCH": "yesterday"}, r"SOURCE_DATE_EPOCH"),
            (["--no-such-option"], None, r"no-such-option"),
        ]
        for opts, env, message in table:
            with self.subTest(opts=opts, env=env):
                self.expect_failure(opts + [img, src], 2, message, env=env)

    def test_help_and_version(self):
        for args, text in [(["--help"], b"build"), (["build", "--help"], b"--mbr"),
                           (["--version"], b"quorvex ")]:
            with self.subTest(args=args):
                r = quorvex(*args)
                self.assertEqual(r.returncode, 0)
                self.assertIn(text, r.stdout)
        r = quorvex()
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"build", r.stderr)
        r = quorvex("build", self.path("only-image.img"))
        self.assertEqual(r.returncode, 2)

    def test_usage_messages(self):
        src = self.path("src")
        make_tree(src, {"a": b"1"})
        img = self.path("u.img")
        table = [
            ([], 2, r"quorvex: a subcommand is required: build\b"),
            (["bild"], 2, r"^quorvex: unknown subcommand 'bild'; the subcommands are: build\b"),
            (["help", "nope"], 2, r"^quorvex: unknown subcommand 'nope'; the subcommands are: build"),
            (["--nope"], 2, r"^quorvex: "),
            (["build"], 2, r"^quorvex: IMAGE is required"),
            (["build", "--nope", img, src], 2, r"^quorvex: .*--nope.*\(quorvex build --help\)"),
            (["build", "--on-clash", "sometimes", img, src], 2, r"^quorvex: --on-clash"),
            (["build", "--size", "12X", img, src], 2, r"^quorvex: --size"),
        ]
        for args, status, message in table:
            with self.subTest(args=args):
                r = quorvex(*args)
                err = r.stderr.decode()
                self.assertEqual(r.returncode, status, err)
                self.assertRegex(err, re.compile(message, re.M))
                if args:
                    for line in err.splitlines():
                        self.assertTrue(line.startswith("quorvex: "), line)
                self.assertFalse(os.path.exists(img))
        for args, text in [(["help"], "Subcommands:"), (["help", "build"], "--on-clash")]:
            with self.subTest(args=args):
                r = quorvex(*args)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertIn(text, r.stdout.decode())

    def test_slot_advice_names_what_costs_slots(self):
        src = self.path("src")
        # 33,000 short lower-case names: each entry still takes two slots.
        os.makedirs(os.path.join(src, "d"))
        for i in range(33000):
            open(os.path.join(src, "d", "f%05d.txt" % i), "wb").close()
        r = quorvex("build", self.path("bad.img"), src)
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 4, err)
        self.assertRegex(err, r"needs 66002 directory slots")
        self.assertRegex(err, r"at least two even for a short name")
        self.assertNotIn("shorter names", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
