#!/usr/bin/env python3
"""`quorvex build --json`: one JSON object on standard output, checked against
the image it describes by independent readers.

For the example tree, as a plain volume and as a disk with a partition table
(MBR, and GPT where the command has it; and on FAT32 with a fixed cluster
size): the object parses as a whole, and
its image size, volume offset and size, FAT type, cluster size, label, counts
of directories, files, bytes and clusters agree with fsck.fat -nv, 7z and
blkid; its partition table and entries agree with sfdisk -J.  Warnings come
in the object and on standard error, never as stray text on standard output;
a failed build prints no object.

Environment: QUORVEX, QUORVEX_EXAMPLE, QUORVEX_TEST_TMP.  Run as
`json_test.py`.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

QUORVEX = os.environ.get("QUORVEX", "quorvex")
EXAMPLE = os.environ.get("QUORVEX_EXAMPLE", "")
TMP_ROOT = os.environ.get("QUORVEX_TEST_TMP", tempfile.gettempdir())
ENV = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8", MTOOLS_SKIP_CHECK="1")
ENV.pop("SOURCE_DATE_EPOCH", None)


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV,
                          text=True, **kw)


def fsck_facts(volume):
    """What fsck.fat -nv says about a volume file: its numbers by name."""
    out = run(["fsck.fat", "-nv", volume])
    if out.returncode != 0:
        raise AssertionError(f"fsck.fat -nv {volume}: {out.stdout}{out.stderr}")
    text = out.stdout
    facts = {
        "cluster_size": int(re.search(r"^\s*(\d+) bytes per cluster$", text, re.M).group(1)),
        "fat_bits": int(re.search(r"^\s*\d+ FATs, (\d+) bit entries$", text, re.M).group(1)),
        "data_clusters": int(re.search(r"^\s*(\d+) data clusters", text, re.M).group(1)),
        "hidden_sectors": int(re.search(r"^\s*(\d+) hidden sectors$", text, re.M).group(1)),
        "sectors": int(re.search(r"^\s*(\d+) sectors total$", text, re.M).group(1)),
    }
    m = re.search(r": (\d+) files, (\d+)/(\d+) clusters$", text, re.M)
    facts["entries"], facts["used"], facts["clusters"] = map(int, m.groups())
    # Nothing to repair: the version line, the checks and the boot sector
    # listing only (the volume's path left out, which may hold any word).
    if re.search(r"^(Free cluster summary|.*[Ff]ix|.*Dirty|.*invalid)", text.replace(volume, ""),
                 re.M):
        raise AssertionError(f"fsck.fat finds faults in {volume}:\n{text}")
    return facts


def seven_zip_counts(volume):
    """(directories, files, bytes) of a volume as 7z lists it."""
    out = run(["7z", "l", "-slt", volume])
    if out.returncode != 0:
        raise AssertionError(f"7z l {volume}: {out.stdout}{out.stderr}")
    body = out.stdout.split("----------\n", 1)[1]
    dirs = files = size = 0
    for block in body.split("\n\n"):
        fields = dict(line.split(" = ", 1) for line in block.splitlines() if " = " in line)
        if "Path" not in fields:
            continue
        if fields.get("Folder") == "+":
            dirs += 1
        else:
            files += 1
            size += int(fields.get("Size") or 0)
    return dirs, files, size


def tree_counts(root):
    dirs = files = size = 0
    for dirpath, dirnames, filenames in os.walk(root):
        dirs += len(dirnames)
        for f in filenames:
            files += 1
            size += os.path.getsize(os.path.join(dirpath, f))
    return dirs, files, size


@unittest.skipUnless(EXAMPLE, "QUORVEX_EXAMPLE is not set")
class Json(unittest.TestCase):
    def setUp(self):
        os.makedirs(TMP_ROOT, exist_ok=True)
        self.tmp = tempfile.mkdtemp(prefix="json-", dir=TMP_ROOT)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def build(self, *options, source=EXAMPLE, image="out.img"):
        image = os.path.join(self.tmp, image)
        out = run([QUORVEX, "build", "--json", *options, image, source])
        self.assertEqual(out.returncode, 0, out.stderr)
        try:
            report = json.loads(out.stdout)
        except json.JSONDecodeError as e:
            self.fail(f"standard output is not one JSON object ({e}):\n{out.stdout}")
        self.assertIsInstance(report, dict)
        self.assertEqual(out.stdout.count("\n"), out.stdout.rstrip("\n").count("\n") + 1,
                         "the object ends with one newline")
        return image, report, out.stderr

    def volume_file(self, image, offset):
        if offset == 0:
            return image
        volume = image + ".volume"
        with open(image, "rb") as src, open(volume, "wb") as dst:
            src.seek(offset)
            shutil.copyfileobj(src, dst)
        return volume

    def check_against_image(self, image, report, label=None):
        self.assertEqual(report["image"], image)
        self.assertEqual(report["image_size"], os.path.getsize(image))
        vol = report["volume"]
        volume = self.volume_file(image, vol["offset"])
        facts = fsck_facts(volume)
        self.assertEqual(vol["sectors"], facts["sectors"])
        self.assertEqual(vol["size"], facts["sectors"] * 512)
        self.assertEqual(vol["fat_type"], f"FAT{facts['fat_bits']}")
        self.assertEqual(vol["cluster_size"], facts["cluster_size"])
        self.assertEqual(vol["clusters"]["total"], facts["clusters"])
        self.assertEqual(vol["clusters"]["total"], facts["data_clusters"])
        self.assertEqual(vol["clusters"]["used"], facts["used"])
        self.assertEqual(vol["clusters"]["free"], facts["clusters"] - facts["used"])
        self.assertEqual(vol["label"], label)
        # blkid reads the same type and label from the boot sector.
        probe = run(["blkid", "-p", "-o", "export", volume])
        fields = dict(l.split("=", 1) for l in probe.stdout.splitlines() if "=" in l)
        self.assertEqual(fields.get("TYPE"), "vfat")
        self.assertEqual(fields.get("VERSION"), vol["fat_type"])
        self.assertEqual(fields.get("LABEL"), label)
        # The contents: what 7z lists, what the tree holds, and fsck.fat's
        # count of entries (directories, files and the label).
        contents = report["contents"]
        counts = (contents["directories"], contents["files"], contents["bytes"])
        self.assertEqual(counts, seven_zip_counts(volume))
        self.assertEqual(counts, tree_counts(EXAMPLE))
        self.assertEqual(facts["entries"],
                         contents["directories"] + contents["files"] + (1 if label else 0))
        self.assertEqual(facts["hidden_sectors"], vol["offset"] // 512 if report["partition_table"] else 0)
        return facts

    def test_plain_volume(self):
        image, report, _ = self.build("--label", "EXAMPLE")
        self.check_against_image(image, report, label="EXAMPLE")
        self.assertEqual(report["volume"]["offset"], 0)
        self.assertIsNone(report["partition_table"])
        self.assertEqual(report["warnings"], [])
        # sfdisk takes the boot sector's signature for an empty DOS label.
        probe = run(["sfdisk", "-J", image])
        partitions = json.loads(probe.stdout)["partitiontable"].get("partitions", []) \
            if probe.stdout else []
        self.assertEqual(partitions, [], "sfdisk finds partitions on a plain volume")

    def test_mbr_disk(self):
        for options, active in ((("--mbr",), False), (("--mbr", "--active"), True)):
            with self.subTest(options=options):
                self.check_mbr_disk(options, active)

    def check_mbr_disk(self, options, active):
        image, report, _ = self.build(*options)
        self.check_against_image(image, report)
        table = report["partition_table"]
        probe = run(["sfdisk", "-J", image])
        self.assertEqual(probe.returncode, 0, probe.stderr)
        disk = json.loads(probe.stdout)["partitiontable"]
        self.assertEqual(table["scheme"], disk["label"].replace("dos", "mbr"))
        self.assertEqual(int(table["disk_signature"], 16), int(disk["id"], 16))
        self.assertEqual(len(table["entries"]), len(disk["partitions"]))
        for entry, part in zip(table["entries"], disk["partitions"]):
            self.assertEqual(entry["first_sector"], part["start"])
            self.assertEqual(entry["sectors"], part["size"])
            self.assertEqual(entry["last_sector"], part["start"] + part["size"] - 1)
            self.assertEqual(int(entry["type"], 16), int(part["type"], 16))
            self.assertEqual(entry["bootable"], bool(part.get("bootable")))
            self.assertEqual(entry["bootable"], active)
        self.assertEqual(table["entries"][0]["number"], 1)
        self.assertEqual(report["volume"]["offset"], table["entries"][0]["first_sector"] * 512)
        self.assertEqual(table["entries"][0]["sectors"], report["volume"]["sectors"])

    def test_gpt_disk(self):
        if "--gpt" not in run([QUORVEX, "build", "--help"]).stdout:
            self.skipTest("this quorvex has no --gpt")
        image, report, _ = self.build("--gpt")
        self.check_against_image(image, report)
        table = report["partition_table"]
        probe = run(["sfdisk", "-J", image])
        self.assertEqual(probe.returncode, 0, probe.stderr)
        disk = json.loads(probe.stdout)["partitiontable"]
        self.assertEqual(disk["label"], "gpt")
        self.assertEqual(table["scheme"], "gpt")
        self.assertEqual(len(table["entries"]), len(disk["partitions"]))
        for entry, part in zip(table["entries"], disk["partitions"]):
            self.assertEqual(entry["first_sector"], part["start"])
            self.assertEqual(entry["sectors"], part["size"])
            self.assertEqual(entry["last_sector"], part["start"] + part["size"] - 1)
            self.assertEqual(str(entry["type"]).upper(), part["type"].upper())
        self.assertEqual(report["volume"]["offset"], table["entries"][0]["first_sector"] * 512)
        self.assertEqual(report["image_size"] % 512, 0)

    def test_fat32_with_a_fixed_cluster_size(self):
        image, report, _ = self.build("--size", "600M", "--cluster-size", "4096",
                                      "--offset", "1M", "--mbr")
        facts = self.check_against_image(image, report)
        self.assertEqual(report["volume"]["fat_type"], "FAT32")
        self.assertEqual(facts["cluster_size"], 4096)
        self.assertEqual(report["volume"]["size_chosen"], False)

    def test_chosen_size_is_said(self):
        _, report, _ = self.build()
        self.assertEqual(report["volume"]["size_chosen"], True)

    def test_warnings_in_the_object_and_on_standard_error(self):
        tree = os.path.join(self.tmp, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "a.txt"), "w") as f:
            f.write("a\n")
        os.symlink("a.txt", os.path.join(tree, "link"))
        image, report, stderr = self.build(source=tree)
        self.assertEqual(len(report["warnings"]), 1, report["warnings"])
        self.assertIn("link", report["warnings"][0])
        self.assertIn(report["warnings"][0], stderr)
        self.assertEqual(report["contents"]["files"], 1)

    def test_a_failed_build_prints_no_object(self):
        for args in (["--size", "1M"], ["--label", "a.b"], ["--cluster-size", "3000"]):
            with self.subTest(args=args):
                out = run([QUORVEX, "build", "--json", *args, os.path.join(self.tmp, "x.img"), EXAMPLE])
                self.assertNotEqual(out.returncode, 0)
                self.assertEqual(out.stdout, "")
                self.assertIn("quorvex: ", out.stderr)

    def test_names_that_need_escaping(self):
        tree = os.path.join(self.tmp, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "f.txt"), "w") as f:
            f.write("x")
        image, report, _ = self.build(source=tree, image='quote " back\\slash \u00e9.img')
        self.assertEqual(report["image"], image)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
