#!/usr/bin/env python3
"""Images of `quorvex build` compared with committed SHA-256 digests.

A fixed set of trees is built in reproducible mode (a fixed time stamp,
source times fixed where they are kept), FAT16 and FAT32, with and without
an MBR, at several offsets and cluster sizes.  Each image must hash to the
digest recorded in image_digests.txt, so a change in how the command plans,
formats or fills a volume shows up as a changed image, not only as a changed
listing.  Every image is also read back by fsck.fat, mtools and 7z.

    image_digests.py            check every case
    image_digests.py --record   rewrite image_digests.txt from this build

Environment as for cli_tests.py (QUORVEX, QUORVEX_EXAMPLE, QUORVEX_TEST_TMP).
"""
import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_tests  # noqa: E402
from cli_tests import (EXAMPLE, ImageCase, make_tree, pattern, tree_beyond_bmp,  # noqa: E402
                       tree_e5_alias, tree_literal_aliases, tree_long_after_short,
                       tree_names, tree_nested, tree_wide)

DIGESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "image_digests.txt")
STAMP = {"SOURCE_DATE_EPOCH": "1700000000", "TZ": "UTC"}


def tree_wide_root():
    """More root entries than a FAT16 root holds: the automatic size is FAT32."""
    return {"entry %03d.txt" % i: b"%d\n" % i for i in range(600)}


def tree_mixed():
    return {"names": tree_names(), "nested": tree_nested(), "aliases": tree_literal_aliases(),
            "grow": tree_long_after_short()}


def tree_timed():
    return {"old.txt": b"1", "dir": {"new.txt": b"2", "deeper": {"x.bin": pattern(70000, 3)}}}


def set_times(root):
    """Fixed, distinct modification times for every entry below root."""
    stamp = 981173106  # 2001-02-03 04:05:06 UTC
    entries = []
    for dirpath, dirnames, filenames in os.walk(root):
        entries += [os.path.join(dirpath, n) for n in sorted(dirnames + filenames)]
    for i, path in enumerate(sorted(entries, reverse=True)):
        os.utime(path, (stamp + 86400 * i, stamp + 86400 * i))


# name, tree (None: the example tree), options, readers, source times fixed
CASES = [
    ("example", None, [], {}, False),
    ("example-mbr", None, ["--mbr"], {}, False),
    ("example-fat32", None, ["--size", "600M"], {}, False),
    ("example-fat32-mbr-label", None, ["--mbr", "--size", "600M", "--label", "ROOTFS"], {},
     False),
    ("names-label", tree_names, ["--label", "NAMES 1"], {}, False),
    ("names-fat32-mbr-4k", tree_names, ["--mbr", "--size", "700M", "--cluster-size", "4K"],
     {}, False),
    ("mixed", tree_mixed, [], {}, False),
    ("mixed-mbr-offset", tree_mixed, ["--mbr", "--offset", "4M", "--size", "48M"], {}, False),
    ("wide-small-clusters", tree_wide, ["--cluster-size", "512", "--size", "16M"], {}, False),
    ("wide-root-auto-fat32", tree_wide_root, [], {}, False),
    ("wide-root-auto-fat32-mbr", tree_wide_root, ["--mbr", "--label", "WIDE"], {}, False),
    ("small-size-smaller-clusters", tree_nested, ["--size", "5M"], {}, False),
    ("offset-no-table", tree_nested, ["--offset", "64K", "--size", "20M"], {}, False),
    ("beyond-bmp", tree_beyond_bmp, [], {"mtools": False}, False),
    ("e5-alias-mbr", tree_e5_alias, ["--mbr"], {"sevenzip": False}, False),
    ("preserve-times", tree_timed, ["--preserve-times"], {}, True),
    ("preserve-times-mbr-fat32", tree_timed, ["--preserve-times", "--mbr", "--size", "520M"],
     {}, True),
]


def image_offset(opts):
    if "--offset" in opts:
        text = opts[opts.index("--offset") + 1]
        return int(text[:-1]) * {"K": 1 << 10, "M": 1 << 20}[text[-1]]
    return 1 << 20 if "--mbr" in opts else 0


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return h.hexdigest()
            h.update(block)


def read_digests():
    table = {}
    with open(DIGESTS) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, digest = line.split()
                table[name] = digest
    return table


class ImageDigests(ImageCase):
    record = False

    def build_case(self, name, tree, opts, readers, timed):
        if tree is None:
            if not EXAMPLE:
                self.skipTest("QUORVEX_EXAMPLE not set")
            src = EXAMPLE
        else:
            src = self.path("src-" + name)
            make_tree(src, tree())
            if timed:
                set_times(src)
        img = self.path(name + ".img")
        self.build_ok(img, src, *opts, env=STAMP)
        self.check_image(img, src, offset=image_offset(opts), **readers)
        return sha256(img)

    def test_digests(self):
        found = {}
        expected = {} if self.record else read_digests()
        for name, tree, opts, readers, timed in CASES:
            with self.subTest(case=name):
                found[name] = self.build_case(name, tree, opts, readers, timed)
                if not self.record:
                    self.assertEqual(found[name], expected.get(name),
                                     "image of case %s differs from its recorded digest" % name)
                os.unlink(self.path(name + ".img"))
        if self.record:
            with open(DIGESTS, "w") as f:
                f.write("# SHA-256 of the images of tests/cli/image_digests.py, one case a line.\n")
                for name, _, _, _, _ in CASES:
                    f.write("%s %s\n" % (name, found[name]))
        else:
            self.assertEqual(set(expected), {c[0] for c in CASES}, "digest table and cases differ")


if __name__ == "__main__":
    if "--record" in sys.argv:
        sys.argv.remove("--record")
        ImageDigests.record = True
    unittest.main(verbosity=2)
