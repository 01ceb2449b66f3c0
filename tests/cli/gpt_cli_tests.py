#!/usr/bin/env python3
"""End-to-end tests of `quorvex build --gpt`: GPT disk images read back by
sgdisk, sfdisk, fdisk, gdisk, blkid and 7z, the volume inside by fsck.fat,
mtools and 7z; a damaged primary table recovered from the backup; the
largest volume; reproducible GUIDs; and the refusals.

Same environment as cli_tests.py, whose helpers it uses.  Run one group with
its class name as argument, e.g. `gpt_cli_tests.py GptDisk`.
"""
import json
import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_tests import (ImageCase, boot_field, make_tree, quorvex, run,  # noqa: E402
                       tree_names, tree_nested)

ESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
LINUX_FS = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"
MIB = 1 << 20
GUID_RE = r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"
# A version-4 GUID of the RFC 4122 variant.
V4_RE = r"[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"

# sgdisk's one remark that is not a fault: a partition whose end is not on a
# 1 MiB boundary (the volume's size is the user's).
UNALIGNED_END = ("Caution: Partition 1 doesn't end on a 2048-sector boundary. This may\n"
                 "result in problems with some disk encryption tools.")


def sgdisk_verdict(image):
    """sgdisk -v's output, and whether it found nothing wrong."""
    r = run(["sgdisk", "-v", image])
    out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    rest = out.replace(UNALIGNED_END, "")
    clean = (r.returncode == 0 and "No problems found" in rest and
             not re.search(r"(?i)caution|warning|error|problem:", rest))
    return out, clean


def sfdisk_table(image):
    r = run(["sfdisk", "-J", image])
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)["partitiontable"]


def summary(stdout):
    """The GPT lines of the command's summary."""
    text = stdout.decode()
    disk = re.search(r"^  GPT disk: (\d+) sectors \(.*\), GUID (%s)$" % GUID_RE, text, re.M)
    part = re.search(r"^  GPT partition 1: sectors (\d+) to (\d+), type (.+) \((%s)\), "
                     r"name \"(.*)\", GUID (%s)$" % (GUID_RE, GUID_RE), text, re.M)
    assert disk and part, text
    return {"sectors": int(disk.group(1)), "disk_guid": disk.group(2),
            "first": int(part.group(1)), "last": int(part.group(2)),
            "type_name": part.group(3), "type": part.group(4), "name": part.group(5),
            "part_guid": part.group(6)}


class GptCase(ImageCase):
    def check_disk(self, img, src, s, ptype, name, offset):
        """Every reader accepts the disk, sees the partition as the summary
        says, and gives back the tree from the volume inside."""
        out, clean = sgdisk_verdict(img)
        self.assertTrue(clean, out)
        r = run(["sfdisk", "--verify", img])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        # sfdisk -d: one partition with the type, start, size, GUID and name.
        dump = run(["sfdisk", "-d", img]).stdout.decode()
        self.assertIn("label: gpt\n", dump)
        self.assertIn("label-id: %s\n" % s["disk_guid"], dump)
        self.assertIn("first-lba: 34\n", dump)
        self.assertIn("last-lba: %d\n" % (s["sectors"] - 34), dump)
        # (An empty name is left out.)
        parts = re.findall(r"start=\s*(\d+), size=\s*(\d+), type=(%s), uuid=(%s)(?:, name=\"(.*)\")?$"
                           % (GUID_RE, GUID_RE), dump, re.M)
        sectors = s["last"] - s["first"] + 1
        self.assertEqual(parts, [(str(offset // 512), str(sectors), ptype, s["part_guid"],
                                  sfdisk_name(name))], dump)
        table = sfdisk_table(img)
        self.assertEqual([p.get("name", "") for p in table["partitions"]], [name])

        r = run(["fdisk", "-l", img])
        self.assertEqual(r.returncode, 0, r.stderr)
        listing = re.sub(r" +", " ", r.stdout.decode())
        self.assertIn("Disklabel type: gpt", listing)
        self.assertIn("%d sectors" % s["sectors"], listing)
        self.assertIn(" %d %d %d " % (s["first"], s["last"], sectors), listing)

        r = run(["gdisk", "-l", img])
        text = r.stdout.decode()
        self.assertEqual(r.returncode, 0, text)
        for line in ("MBR: protective", "GPT: present", "Disk identifier (GUID): " + s["disk_guid"]):
            self.assertIn(line, text)

        r = run(["blkid", "-p", img])
        self.assertIn(b'PTTYPE="gpt"', r.stdout)
        self.assertIn(b'PTUUID="%s"' % s["disk_guid"].lower().encode(), r.stdout)

        # 7z opens the disk, finds the partition at its offset and lists the
        # volume's files inside it.
        r = run(["7z", "l", "-slt", img])
        text = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 0, text)
        self.assertIn("Type = GPT\n", text)
        self.assertIn("Offset = %d\n" % offset, text)
        self.assertIn("ID = %s\n" % s["part_guid"], text)
        listed = {os.path.normpath(p) for p in re.findall(r"^Path = (.+)$", text, re.M)}
        for path in read_paths(src):
            self.assertIn(path, listed)

        # The boot sector counts the sectors before the partition.
        self.assertEqual(boot_field(img, offset, 28, 4), offset // 512)
        self.check_image(img, src, offset=offset)


def sfdisk_name(name):
    """A partition name as sfdisk -d prints it: quotes, backslashes and every
    byte of a non-ASCII character as \\xNN."""
    return "".join(chr(b) if b < 0x80 and chr(b) not in '"\\' else "\\x%02x" % b
                   for b in name.encode())


def read_paths(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        out += [os.path.normpath(os.path.join(rel, n)) for n in dirnames + filenames]
    return out


class GptDisk(GptCase):
    """--gpt gives a GPT disk with one partition holding the volume."""

    def test_disks(self):
        src = self.path("src")
        make_tree(src, tree_names())
        table = [
            # options, type, name, offset, volume sectors (None: automatic)
            ([], ESP, "EFI System Partition", MIB, None),
            (["--size", "64M", "--label", "BOOT"], ESP, "EFI System Partition", MIB, 131072),
            (["--size", "600M", "--partition-type", "data", "--label", "DATA"], BASIC_DATA,
             "DATA", MIB, 1228800),
            (["--size", "40M", "--partition-type", "data"], BASIC_DATA, "data", MIB, 81920),
            (["--size", "32M", "--offset", "4M", "--partition-name", "Zürich 日本 \"x\""], ESP,
             "Zürich 日本 \"x\"", 4 * MIB, 65536),
            (["--size", "16M", "--offset", "20480", "--partition-type", LINUX_FS.lower()],
             LINUX_FS, "data", 20480, 32768),
            (["--size", "16M", "--partition-name", "x" * 36], ESP, "x" * 36, MIB, 32768),
            (["--size", "16M", "--partition-type", "esp", "--partition-name", ""], ESP, "",
             MIB, 32768),
        ]
        for opts, ptype, name, offset, sectors in table:
            with self.subTest(opts=opts):
                img = self.path("d.img")
                r = self.build_ok(img, src, "--gpt", *opts)
                s = summary(r.stdout)
                if sectors is None:
                    sectors = int(re.search(rb"\((\d+) sectors\) at offset", r.stdout).group(1))
                self.assertEqual((s["first"], s["last"]), (offset // 512, offset // 512 + sectors - 1))
                self.assertEqual((s["type"], s["name"]), (ptype, name))
                # The disk ends 1 MiB after the partition, and stays sparse.
                self.assertEqual(s["sectors"], s["last"] + 1 + MIB // 512)
                self.assertEqual(os.path.getsize(img), s["sectors"] * 512)
                self.assertRegex(s["disk_guid"], V4_RE)
                self.assertRegex(s["part_guid"], V4_RE)
                self.assertNotEqual(s["disk_guid"], s["part_guid"])
                self.check_disk(img, src, s, ptype, name, offset)

    def test_automatic_size_ends_on_a_mebibyte(self):
        # A size the command chooses ends the partition on a 1 MiB boundary,
        # which sgdisk asks of partitions.
        src = self.path("src")
        make_tree(src, tree_nested())
        img = self.path("d.img")
        r = self.build_ok(img, src, "--gpt")
        s = summary(r.stdout)
        self.assertEqual((s["last"] + 1) % 2048, 0)
        out, _ = sgdisk_verdict(img)
        self.assertNotIn("Caution", out)

    def test_guids_given(self):
        src = self.path("src")
        make_tree(src, {"a.txt": b"a"})
        img = self.path("d.img")
        disk, part = "0f1e2d3c-4b5a-6978-8695-a4b3c2d1e0ff", "{12345678-9ABC-DEF0-1234-56789ABCDEF0}"
        r = self.build_ok(img, src, "--gpt", "--disk-guid", disk, "--partition-guid", part)
        s = summary(r.stdout)
        self.assertEqual(s["disk_guid"], disk.upper())
        self.assertEqual(s["part_guid"], part.strip("{}"))
        table = sfdisk_table(img)
        self.assertEqual(table["id"], disk.upper())
        self.assertEqual(table["partitions"][0]["uuid"], part.strip("{}"))
        self.check_disk(img, src, s, ESP, "EFI System Partition", MIB)

    def test_json(self):
        # --json describes the GPT as sfdisk reads it.
        src = self.path("src")
        make_tree(src, tree_nested())
        img = self.path("d.img")
        r = self.build_ok(img, src, "--gpt", "--json", "--partition-name", "Zürich",
                          "--partition-type", "data", "--size", "48M")
        table = json.loads(r.stdout)["partition_table"]
        sf = sfdisk_table(img)
        entry = table["entries"][0]
        self.assertEqual((table["scheme"], table["disk_guid"]), ("gpt", sf["id"]))
        self.assertEqual((table["first_usable_sector"], table["last_usable_sector"]),
                         (sf["firstlba"], sf["lastlba"]))
        self.assertEqual(table["disk_sectors"] * 512, os.path.getsize(img))
        p = sf["partitions"][0]
        self.assertEqual((entry["number"], entry["type"], entry["guid"], entry["name"]),
                         (1, p["type"], p["uuid"], p["name"]))
        self.assertEqual((entry["first_sector"], entry["sectors"]), (p["start"], p["size"]))
        self.assertEqual(entry["last_sector"], p["start"] + p["size"] - 1)
        self.assertEqual(len(table["entries"]), 1)

    def test_esp_tree(self):
        # The UEFI removable-media path, as the README's recipe builds it.
        src = self.path("src")
        make_tree(src, {"EFI": {"BOOT": {"BOOTX64.EFI": b"MZ" + bytes(4094)}}})
        img = self.path("esp.img")
        r = self.build_ok(img, src, "--gpt", "--size", "64M", "--label", "ESP")
        self.check_disk(img, src, summary(r.stdout), ESP, "EFI System Partition", MIB)
        listing = run(["mdir", "-/", "-i", "%s@@%d" % (img, MIB), "::/EFI/BOOT"]).stdout.decode()
        self.assertRegex(listing, r"BOOTX64\s+EFI\s+4096")

    def test_largest_volume(self):
        # 2^32 - 1 sectors at 1 MiB: the disk has more than 2^32 sectors,
        # which GPT's 64-bit sector numbers hold; the protective entry is
        # capped at 0xFFFFFFFF sectors.  The image stays sparse.
        src = self.path("src")
        make_tree(src, {"big": {"a.bin": bytes(range(256)) * 4096}, "b.txt": b"b"})
        img = self.path("big.img")
        r = self.build_ok(img, src, "--gpt", "--size", str((2**32 - 1) * 512))
        s = summary(r.stdout)
        self.assertEqual((s["first"], s["last"]), (2048, 2048 + 2**32 - 2))
        self.assertEqual(s["sectors"], 2048 + 2**32 - 1 + 2048)
        self.assertEqual(os.path.getsize(img), s["sectors"] * 512)
        self.assertLess(os.stat(img).st_blocks * 512, 600 * MIB)
        self.assertEqual(boot_field(img, 0, 446 + 4, 1), 0xEE)
        self.assertEqual(boot_field(img, 0, 446 + 8, 4), 1)
        self.assertEqual(boot_field(img, 0, 446 + 12, 4), 0xFFFFFFFF)
        self.check_disk(img, src, s, ESP, "EFI System Partition", MIB)


class GptRecovery(GptCase):
    """The backup table is a complete, checked copy."""

    def test_damaged_primary_header(self):
        src = self.path("src")
        make_tree(src, tree_nested())
        img = self.path("d.img")
        self.build_ok(img, src, "--gpt", "--size", "32M")
        with open(img, "rb") as f:
            original = f.read(34 * 512)
        for pos, what, report in [
                (512 + 56, "disk GUID", "Main header: ERROR\nBackup header: OK\n"),
                (512 + 48, "last usable sector", "Main header: ERROR\nBackup header: OK\n"),
                (512 + 16, "header CRC", "Main header: ERROR\nBackup header: OK\n"),
                (1024 + 56, "partition name", "Main partition table: ERROR\n")]:
            with self.subTest(what=what):
                copy = self.path("damaged.img")
                shutil.copyfile(img, copy)
                with open(copy, "r+b") as f:
                    f.seek(pos)
                    byte = f.read(1)[0]
                    f.seek(pos)
                    f.write(bytes([byte ^ 0x01]))
                out, clean = sgdisk_verdict(copy)
                self.assertFalse(clean, out)
                self.assertIn(report, out)
                # sgdisk loads the backup and writes both copies from it.
                r = run(["sgdisk", "-e", copy])
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                out, clean = sgdisk_verdict(copy)
                self.assertTrue(clean, out)
                with open(copy, "rb") as f:
                    self.assertEqual(f.read(34 * 512), original)
                os.unlink(copy)


class GptReproducible(GptCase):
    """GUIDs: random by default, derived from the tree in reproducible mode."""

    def test_reproducible(self):
        src, other = self.path("src"), self.path("other")
        make_tree(src, tree_names())
        make_tree(other, dict(tree_names(), extra=b"x"))
        a, b, c = self.path("a.img"), self.path("b.img"), self.path("c.img")
        for opts, env in [([], {"SOURCE_DATE_EPOCH": "86400000"}),
                          (["--timestamp", "1700000000"], {})]:
            with self.subTest(opts=opts):
                sa = summary(self.build_ok(a, src, "--gpt", *opts, env=env).stdout)
                sb = summary(self.build_ok(b, src, "--gpt", *opts, env=env).stdout)
                sc = summary(self.build_ok(c, other, "--gpt", *opts, env=env).stdout)
                with open(a, "rb") as fa, open(b, "rb") as fb:
                    self.assertEqual(fa.read(), fb.read())
                self.assertEqual((sa["disk_guid"], sa["part_guid"]),
                                 (sb["disk_guid"], sb["part_guid"]))
                self.assertNotEqual(sa["disk_guid"], sc["disk_guid"])
                self.assertNotEqual(sa["part_guid"], sc["part_guid"])
                self.assertNotEqual(sa["disk_guid"], sa["part_guid"])
                for s in (sa, sc):
                    self.assertRegex(s["disk_guid"], V4_RE)
                    self.assertRegex(s["part_guid"], V4_RE)

    def test_random_without_fixed_time(self):
        src = self.path("src")
        make_tree(src, {"a.txt": b"a"})
        a, b = self.path("a.img"), self.path("b.img")
        sa = summary(self.build_ok(a, src, "--gpt").stdout)
        sb = summary(self.build_ok(b, src, "--gpt").stdout)
        self.assertNotEqual(sa["disk_guid"], sb["disk_guid"])
        self.assertNotEqual(sa["part_guid"], sb["part_guid"])


class PartitionTypes(ImageCase):
    """--partition-type with --mbr: the same names, a type byte for the rest."""

    def test_mbr_types(self):
        src = self.path("src")
        make_tree(src, tree_nested())
        for opts, ptype in [([], "e"), (["--partition-type", "data"], "e"),
                            (["--partition-type", "data", "--size", "600M"], "c"),
                            (["--partition-type", "esp"], "ef"),
                            (["--partition-type", "ESP", "--size", "600M"], "ef"),
                            (["--partition-type", "0x0b", "--size", "600M"], "b"),
                            (["--partition-type", "83"], "83")]:
            with self.subTest(opts=opts):
                img = self.path("m.img")
                r = self.build_ok(img, src, "--mbr", *opts)
                self.assertIn(b"MBR partition 1: type 0x%02X" % int(ptype, 16), r.stdout)
                dump = run(["sfdisk", "-d", img]).stdout.decode()
                self.assertEqual(re.findall(r"start=\s*2048, size=\s*\d+, type=(\w+)", dump),
                                 [ptype], dump)
                self.check_image(img, src, offset=MIB)


class GptErrors(ImageCase):
    """Every refusal names its cause, exits 2 and leaves nothing behind."""

    def test_refusals(self):
        src = self.path("src")
        make_tree(src, {"f": b"1"})
        img = self.path("bad.img")
        table = [
            (["--gpt", "--mbr"], r"--gpt and --mbr"),
            (["--gpt", "--offset", "1000"], r"with --gpt, --offset must be a multiple of 4096"),
            (["--gpt", "--offset", "6144"], r"with --gpt, --offset must be a multiple of 4096"),
            (["--gpt", "--offset", "16384"], r"fewer than the 34 sectors"),
            (["--gpt", "--offset", "0"], r"fewer than the 34 sectors"),
            (["--gpt", "--partition-name", "x" * 37], r"37 UTF-16 units, more than the 36"),
            (["--gpt", "--partition-name", "日" * 30 + "\U0001F600" * 4],
             r"38 UTF-16 units, more than the 36"),
            (["--gpt", "--partition-name", b"caf\xe9"], r"not valid UTF-8"),
            (["--gpt", "--disk-guid", "12345678-1234-1234-1234-12345678"], r"not a GUID"),
            (["--gpt", "--partition-guid", "nothing"], r"not a GUID"),
            (["--gpt", "--partition-type", "linux"], r"--partition-type takes esp, data.*not .linux."),
            (["--gpt", "--partition-type", "0x83"], r"esp, data or a GUID"),
            (["--partition-name", "x"], r"--partition-name needs --gpt"),
            (["--disk-guid", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF"], r"--disk-guid needs --gpt"),
            (["--mbr", "--partition-guid", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF"],
             r"--partition-guid needs --gpt"),
            (["--gpt", "--size", "3T"], r"at most 4294967295 sectors"),
            (["--mbr", "--partition-type", ESP], r"with --mbr, --partition-type takes esp, data "
                                                 r"or a type byte"),
            (["--mbr", "--partition-type", "0xEE"], r"protective MBR of a GPT disk"),
            (["--mbr", "--partition-type", "0"], r"unused MBR entry"),
            (["--partition-type", "esp"], r"--partition-type needs a partition table"),
        ]
        for opts, message in table:
            with self.subTest(opts=opts):
                r = quorvex("build", *opts, img, src)
                err = r.stderr.decode(errors="replace")
                self.assertEqual(r.returncode, 2, err)
                self.assertRegex(err, message)
                self.assertFalse(os.path.exists(img))
                self.assertEqual(os.listdir(self.dir), ["src"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
