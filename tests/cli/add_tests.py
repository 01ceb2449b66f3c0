#!/usr/bin/env python3
"""End-to-end tests of `quorvex add`.

Existing images made by mkfs.fat + mcopy (plain, in an MBR partition, in a GPT
partition) take a second tree through the real command; fsck.fat -n must find
nothing, mcopy -s must give back both trees byte for byte.  Every refusal
(names that exist, no room, no volume, a missing image) must leave the image
byte for byte as it was.

Environment: QUORVEX (the command), QUORVEX_TEST_TMP (scratch folder).
"""
import filecmp
import os
import shutil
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
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=TOOL_ENV, **kw)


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
         "Long File Name.txt": data(5000, 2)}
SECOND = {"new.txt": data(1234, 3), "sub/added.txt": data(50000, 4),
          "sub/deeper/Long File Name 2.txt": data(7, 5), "newdir/y": b"y",
          "Long File Name 3.txt": data(10, 6)}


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
