#!/usr/bin/env python3
"""End-to-end tests of `quorvex add`.

Existing images made by mkfs.fat (FAT16 and FAT32, one or two FATs, other
reserved-sector counts and cluster sizes), mformat + mcopy, genimage and
`quorvex build` (plain, in an MBR partition, in a GPT partition) take a second
tree through the real command, into the root and into existing
subdirectories, with long names whose aliases would be those of existing
entries; fsck.fat -n must find nothing, mcopy -s and 7z x must give back both
trees byte for byte, and every directory entry of the first tree must be
byte for byte where it was.  Every refusal (names that exist, no room, no
volume, a missing image) and every failure (the final write failing) must
leave the image byte for byte as it was.

Environment: QUORVEX (the command), QUORVEX_TEST_TMP (scratch folder).
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

QUORVEX = os.environ.get("QUORVEX", "quorvex")
TMP_ROOT = os.environ.get("QUORVEX_TEST_TMP", tempfile.gettempdir())
TOOL_ENV = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8", MTOOLS_SKIP_CHECK="1",
                MTOOLS_FAT_COMPATIBILITY="0", MTOOLS_LOWER_CASE="0", MTOOLS_NO_VFAT="0",
                MTOOLS_DOTTED_DIR="0", MTOOLS_NAME_NUMERIC_TAIL="1")
for name in ("SOURCE_DATE_EPOCH", "MTOOLSRC"):
    TOOL_ENV.pop(name, None)


def run(args, **kw):
    kw.setdefault("env", TOOL_ENV)
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def quorvex(*args):
    return run([QUORVEX] + list(args))


def make_tree(root, files):
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def data(n, seed):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


FIRST = {"readme.txt": b"first\n", "sub/inner.bin": data(70000, 1), "sub/deeper/leaf.dat": b"x",
         "Long File Name.txt": data(5000, 2), "sub/Another Long Name.bin": data(3000, 7)}
# Into the root and into existing subdirectories; "Long File Name 3.txt" and
# "Another Long Name 2.bin" would take the aliases LONGFI~1.TXT and
# ANOTHE~1.BIN, which entries of the first tree hold.
SECOND = {"new.txt": data(1234, 3), "sub/added.txt": data(50000, 4),
          "sub/deeper/Long File Name 2.txt": data(7, 5), "newdir/y": b"y",
          "Long File Name 3.txt": data(10, 6), "sub/Another Long Name 2.bin": data(4100, 8)}


def tree_of(root):
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


def strace_works():
    if not shutil.which("strace"):
        return False
    return subprocess.run(["strace", "-o", os.devnull, "true"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def used_slots(img, offset=0):
    """Every used directory slot of the FAT volume at offset: {byte: 32 bytes}.

    A reader of its own, from the boot sector's fields, so that the test does
    not take the library's word for where the entries are."""
    with open(img, "rb") as f:
        def at(pos, n):
            f.seek(offset + pos)
            return f.read(n)
        bs = at(0, 512)
        bps, spc = struct.unpack_from("<HB", bs, 11)
        reserved, fats, root_entries, total16 = struct.unpack_from("<HBHH", bs, 14)
        fat16_size = struct.unpack_from("<H", bs, 22)[0]
        total32, fat32_size, _, _, root_cluster = struct.unpack_from("<IIHHI", bs, 32)
        fat_size = fat16_size or fat32_size
        root_sectors = (root_entries * 32 + bps - 1) // bps
        first_data = reserved + fats * fat_size + root_sectors
        clusters = ((total16 or total32) - first_data) // spc
        fat32 = clusters >= 65525
        fat = at(reserved * bps, fat_size * bps)

        def chain(c):
            while 2 <= c < (0x0FFFFFF8 if fat32 else 0xFFF8):
                yield c
                c = (struct.unpack_from("<I", fat, 4 * c)[0] & 0x0FFFFFFF if fat32
                     else struct.unpack_from("<H", fat, 2 * c)[0])

        def cluster_byte(c):
            return (first_data + (c - 2) * spc) * bps

        slots = {}

        def walk(extents):
            for start, length in extents:
                data = at(start, length)
                for i in range(0, length, 32):
                    e = data[i:i + 32]
                    if e[0] == 0:
                        return
                    if e[0] == 0xE5:
                        continue
                    slots[start + i] = e
                    attr = e[11]
                    if attr & 0x10 and attr != 0x0F and e[0:2] not in (b". ", b".."):
                        first = struct.unpack_from("<H", e, 26)[0] | (
                            struct.unpack_from("<H", e, 20)[0] << 16 if fat32 else 0)
                        walk([(cluster_byte(c), spc * bps) for c in chain(first)])

        if fat32:
            walk([(cluster_byte(c), spc * bps) for c in chain(root_cluster)])
        else:
            walk([((reserved + fats * fat_size) * bps, root_sectors * bps)])
        return slots


class Add(unittest.TestCase):
    def setUp(self):
        os.makedirs(TMP_ROOT, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="add.", dir=TMP_ROOT)
        self.first = os.path.join(self.dir, "first")
        self.second = os.path.join(self.dir, "second")
        make_tree(self.first, FIRST)
        make_tree(self.second, SECOND)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def volume(self, name, fat="-F 32 -s 1", kib=40960):
        img = os.path.join(self.dir, name)
        r = run(["mkfs.fat", "-C"] + fat.split() + [img, str(kib)])
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run(["mcopy", "-s", "-i", img] + [os.path.join(self.first, n) for n in sorted(os.listdir(self.first))] + ["::/"])
        self.assertEqual(r.returncode, 0, r.stderr)
        return img

    def disk(self, scheme):
        """A disk image with one FAT partition at 1 MiB (MBR or GPT)."""
        vol = self.volume("vol-%s.img" % scheme, "-F 16 -s 1", 20480)
        disk = os.path.join(self.dir, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(24 << 20)
        if scheme == "mbr":
            r = run(["sfdisk", "-q", disk], input=b"start=2048, size=40960, type=e\n")
        else:
            r = run(["sgdisk", "-n", "1:2048:+20M", "-t", "1:0700", disk])
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run(["dd", "if=" + vol, "of=" + disk, "bs=512", "seek=2048", "conv=notrunc", "status=none"])
        self.assertEqual(r.returncode, 0, r.stderr)
        return disk

    def maker_image(self, maker, name):
        """An image holding the first tree, made by maker; (path, volume offset)."""
        img = os.path.join(self.dir, name)
        kind, arg = maker
        if kind == "mkfs.fat":
            opts, kib = arg
            return self.volume(name, opts, kib), 0
        if kind == "mformat":
            r = run(["mformat", "-C", "-i", img, "-T", "81920", "-h", "16", "-s", "32", "::"])
            self.assertEqual(r.returncode, 0, r.stderr)
            r = run(["mcopy", "-s", "-i", img] + [os.path.join(self.first, n) for n in sorted(os.listdir(self.first))] + ["::/"])
            self.assertEqual(r.returncode, 0, r.stderr)
            return img, 0
        if kind == "genimage":
            cfg = os.path.join(self.dir, "genimage.cfg")
            with open(cfg, "w") as f:
                f.write('image first.vfat {\n  vfat {\n    label = "FIRST"\n  }\n  size = 40M\n}\n')
            g = os.path.join(self.dir, "g")
            r = run(["genimage", "--rootpath", self.first, "--tmppath", g + "tmp", "--inputpath", self.dir,
                     "--outputpath", g + "out", "--config", cfg])
            self.assertEqual(r.returncode, 0, r.stderr)
            os.rename(os.path.join(g + "out", "first.vfat"), img)
            shutil.rmtree(g + "tmp", ignore_errors=True)
            shutil.rmtree(g + "out", ignore_errors=True)
            return img, 0
        r = quorvex("build", *arg, img, self.first)
        self.assertEqual(r.returncode, 0, r.stderr)
        return img, (1 << 20 if arg and arg[0] in ("--mbr", "--gpt") else 0)

    def check(self, img, expect, offset=0):
        target = img + ("@@%d" % offset if offset else "")
        vol = img
        if offset:
            vol = os.path.join(self.dir, "alone.img")
            run(["dd", "if=" + img, "of=" + vol, "bs=512", "skip=%d" % (offset // 512), "status=none"])
        r = run(["fsck.fat", "-n", vol])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.count(b"\n"), 2, r.stdout)
        out = os.path.join(self.dir, "back-%d" % len(os.listdir(self.dir)))
        os.makedirs(out)
        r = run(["mcopy", "-s", "-n", "-i", target, "::/", out + "/"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(tree_of(out), expect)
        out7 = out + "-7z"
        r = run(["7z", "x", "-tfat", "-o" + out7, vol])
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(tree_of(out7), expect)
        if vol != img:
            os.remove(vol)

    def test_second_tree_into_images_of_other_makers(self):
        makers = [
            ("mkfs.fat", ("-F 16 -f 1 -s 1", 20480)),
            ("mkfs.fat", ("-F 16 -f 2 -R 8 -s 4", 40960)),
            ("mkfs.fat", ("-F 16 -s 16", 262144)),
            ("mkfs.fat", ("-F 32 -f 1 -R 8 -s 1", 40960)),
            ("mkfs.fat", ("-F 32 -f 2 -s 8", 300000)),
            ("mformat", None),
            ("genimage", None),
            ("quorvex", ("--size", "40M")),
            ("quorvex", ("--gpt", "--size", "40M")),
        ]
        for i, maker in enumerate(makers):
            with self.subTest(maker=maker):
                img, offset = self.maker_image(maker, "m%d.img" % i)
                before = used_slots(img, offset)
                r = quorvex("add", img, self.second)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.check(img, {**FIRST, **SECOND}, offset)
                after = used_slots(img, offset)
                changed = [pos for pos, slot in before.items() if after.get(pos) != slot]
                self.assertEqual(changed, [], "entries of the first tree moved or changed")
                # The new long names got aliases of their own.
                for folder in ("::/", "::/sub"):
                    r = run(["mdir", "-i", "%s@@%d" % (img, offset), folder])
                    aliases = re.findall(r"(?m)^(\S+ +\S*) .*?(?:Long File Name|Another Long Name)",
                                         r.stdout.decode())
                    self.assertEqual(len(aliases), 2, r.stdout)
                    self.assertEqual(len(set(a.split()[0] for a in aliases)), 2, r.stdout)
                os.remove(img)

    def test_second_tree_into_an_existing_volume(self):
        img = self.volume("a.img")
        r = quorvex("add", img, self.second)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Added to", r.stdout)
        self.check(img, {**FIRST, **SECOND})

    def test_to_a_directory_made_if_missing(self):
        img = self.volume("a.img")
        r = quorvex("add", "--to", "/SUB/deeper/extra", img, self.second)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check(img, {**FIRST, **{"sub/deeper/extra/" + k: v for k, v in SECOND.items()}})

    def test_existing_names_stop_before_anything_is_written(self):
        img = self.volume("a.img")
        make_tree(self.second, {"README.TXT": b"other\n", "sub/inner.bin": b"other"})
        before = read(img)
        r = quorvex("add", img, self.second)
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertIn(b"already holds /README.TXT", r.stderr)
        self.assertIn(b"already holds /sub/inner.bin", r.stderr)
        self.assertEqual(read(img), before)
        # --skip-existing leaves them as they are and adds the rest.
        r = quorvex("add", "--skip-existing", img, self.second)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"2 existing entries left as they are", r.stdout)
        self.check(img, {**FIRST, **SECOND})

    def test_no_room_leaves_the_image_as_it_was(self):
        img = self.volume("small.img", "-F 16 -s 1", 2400)
        make_tree(self.second, {"big.bin": data(3 << 20, 9)})
        before = read(img)
        r = quorvex("add", img, self.second)
        self.assertEqual(r.returncode, 5, r.stderr)
        self.assertIn(b"nothing was written", r.stderr)
        self.assertEqual(read(img), before)

    def test_partitioned_disks_found_automatically(self):
        for scheme in ("mbr", "gpt"):
            with self.subTest(scheme=scheme):
                disk = self.disk(scheme)
                r = quorvex("add", disk, self.second)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(b"partition 1", r.stdout)
                self.check(disk, {**FIRST, **SECOND}, offset=1 << 20)
                before = read(disk)
                r = quorvex("add", "--partition", "2", disk, self.second)
                self.assertEqual(r.returncode, 6, r.stderr)
                self.assertEqual(read(disk), before)
                r = quorvex("add", "--partition", "1", "--skip-existing", disk, self.second)
                self.assertEqual(r.returncode, 0, r.stderr)
                r = quorvex("add", "--offset", "1M", "--to", "/again", disk, self.second)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(run(["sfdisk", "-d", disk]).returncode, 0)
                os.remove(disk)

    @unittest.skipUnless(strace_works(), "needs strace (and ptrace) to fail the writes")
    def test_failed_final_write_leaves_the_image_as_it_was(self):
        img = self.volume("a.img")
        pristine = read(img)
        # The writes of a good addition, in a dry run on a copy: its last
        # ones are those of the FATs, at the end of the final write.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        env = dict(TOOL_ENV, ASAN_OPTIONS=asan)
        trace = os.path.join(self.dir, "trace")
        r = run(["strace", "-f", "-o", trace, "-e", "trace=pwrite64", QUORVEX, "add", img,
                 self.second], env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn(b"keeps no undo record", r.stderr)
        with open(trace) as f:
            writes = sum(1 for line in f if "pwrite64(" in line and "resumed" not in line)
        def add_failing(when):
            with open(img, "wb") as f:
                f.write(pristine)
            return run(["strace", "-f", "-o", os.devnull, "-e", "trace=pwrite64",
                        "-e", "inject=pwrite64:error=EIO:when=" + when,
                        QUORVEX, "add", img, self.second], env=env)
        for n in (writes, writes - 1):
            with self.subTest(failing_write=n):
                r = add_failing(str(n))
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(b"writing the directories and the FAT into", r.stderr)
                self.assertIn(b"is byte for byte as it was", r.stderr)
                self.assertEqual(read(img), pristine)
                self.assertEqual(sorted(os.listdir(self.dir)), ["a.img", "first", "second", "trace"])
        # Every write from the last on fails, those that would put the image
        # back too: the record stays, named, and the first tree reads back.
        r = add_failing("%d+" % writes)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"cannot put %s back as it was" % os.fsencode(img), r.stderr)
        kept = [d for d in os.listdir(self.dir) if d.startswith("a.img.quorvex-")]
        self.assertEqual(len(kept), 1, os.listdir(self.dir))
        self.assertIn(os.fsencode(os.path.join(self.dir, kept[0], "journal")), r.stderr)
        out = os.path.join(self.dir, "back")
        os.makedirs(out)
        r = run(["mcopy", "-s", "-n", "-i", img, "::/", out + "/"])
        back = tree_of(out)
        self.assertEqual({k: back.get(k) for k in FIRST}, FIRST)

    def test_archive_source_with_json_summary(self):
        img = self.volume("a.img")
        archive = os.path.join(self.dir, "second.tar")
        r = run(["tar", "-cf", archive, "-C", self.second, "."])
        self.assertEqual(r.returncode, 0, r.stderr)
        r = quorvex("add", "--json", "--to", "/pkg/from tar", img, archive)
        self.assertEqual(r.returncode, 0, r.stderr)
        summary = json.loads(r.stdout)
        self.assertEqual(summary["added_under"], "/pkg/from tar")
        self.assertEqual(summary["volume"]["found_in"], "offset 0")
        dirs = {os.path.dirname(k) for k in SECOND if os.path.dirname(k)}
        self.assertEqual(summary["contents"], {"directories": len(dirs) + 2, "files": len(SECOND),
                                               "bytes": sum(map(len, SECOND.values()))})
        self.assertLess(summary["volume"]["clusters"]["free"],
                        summary["volume"]["clusters"]["free_before"])
        self.check(img, {**FIRST, **{"pkg/from tar/" + k: v for k, v in SECOND.items()}})
        # A compressed archive (read twice) of which only some files are new.
        make_tree(self.second, {"sub/later.bin": data(9000, 11), "z.txt": b"z"})
        packed = os.path.join(self.dir, "second.tar.gz")
        r = run(["tar", "-czf", packed, "-C", self.second, "."])
        self.assertEqual(r.returncode, 0, r.stderr)
        r = quorvex("add", "--skip-existing", "--to", "/pkg/from tar", img, packed)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"2 files, 9001 bytes, %d existing entries left" % len(SECOND), r.stdout)
        self.check(img, {**FIRST, **{"pkg/from tar/" + k: v for k, v in tree_of(self.second).items()}})

    def test_time_rule_as_for_build(self):
        img = self.volume("a.img")
        r = run([QUORVEX, "add", img, self.second], env=dict(TOOL_ENV, SOURCE_DATE_EPOCH="1700000000"))
        self.assertEqual(r.returncode, 0, r.stderr)
        listing = run(["mdir", "-i", img, "::/"]).stdout.decode()
        # 2023-11-14 22:13:20 UTC, stored as UTC wall-clock time.
        self.assertRegex(listing, r"(?m)^NEW +TXT +1234 2023-11-14 +22:13")
        self.assertRegex(listing, r"(?m)^NEWDIR +<DIR> +2023-11-14 +22:13")

    def test_refusals_leave_the_image_as_it_was(self):
        img = self.volume("a.img")
        noise = os.path.join(self.dir, "noise.img")
        with open(noise, "wb") as f:
            f.write(data(1 << 20, 7))
        fat12 = os.path.join(self.dir, "fat12.img")
        run(["mkfs.fat", "-C", "-F", "12", fat12, "2000"])
        cases = [
            (noise, [], 6, b"holds no FAT16 or FAT32 volume"),
            (fat12, [], 6, b"FAT12"),
            (img, ["--offset", "512"], 6, b"no FAT16 or FAT32 volume starts at offset 512"),
            (img, ["--to", "/readme.txt"], 4, b"is a file"),
        ]
        for image, extra, status, text in cases:
            with self.subTest(image=image, extra=extra):
                before = read(image)
                r = quorvex("add", *extra, image, self.second)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertEqual(read(image), before)
        missing = os.path.join(self.dir, "missing.img")
        r = quorvex("add", missing, self.second)
        self.assertEqual(r.returncode, 6, r.stderr)
        self.assertFalse(os.path.exists(missing))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
