#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_ops into fuzz/corpus/: small programs in
the target's input layout (see fuzz_ops.cpp) around the names and sizes that
are hardest to get right."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def raw(op, path):
    b = path.encode("utf-8", "surrogateescape") if isinstance(path, str) else path
    if len(b) < 256:
        return bytes([op, len(b)]) + b
    return bytes([op | 0x08]) + struct.pack("<H", len(b)) + b


def mkdir(path):
    return raw(0, path)


def open_(path):
    return raw(1, path)


def write(slot, nbytes, item=1, scale=False):
    c = 2 | (0x08 if scale else 0) | ((item - 1) << 4)
    return bytes([c, slot]) + struct.pack("<H", nbytes)


def close(slot):
    return bytes([3, slot])


def table(op, *idx):
    return bytes([op, len(idx) - 1]) + bytes(idx)


def zero_writes(slot):
    return bytes([6, slot])


def repeated(length, byte):
    return bytes([7, length // 5, byte])


SEEDS = {
    "non_ascii": bytes([0]) + mkdir("/Ünïcødé") + open_("/Ünïcødé/日本語のファイル.txt") + write(1, 3000)
    + open_("/emoji 😀 and 🎉.bin") + write(2, 1500) + open_("/Ünïcødé/e\u0301t\u00e9") + write(3, 1),
    "first_byte_e5": bytes([0]) + open_("/好.txt") + write(1, 10) + mkdir("/好好") + open_("/好好/å.txt"),
    "long_names_255": bytes([0]) + open_("/" + "a" * 251 + ".txt") + write(1, 700)
    + mkdir("/" + "b" * 255) + open_("/" + "c" * 256) + open_("/" + "é" * 127)
    + open_("/" + "日" * 85),
    "dots_and_spaces": bytes([0]) + b"".join(open_("/" + n) for n in
                                             [".hidden", "name.", "a.b.c", "...", " leading", "trailing ",
                                              "..", ".", "a . b", ". .", "x.", ".a.b.c.d", "a.tx t"]),
    "forbidden": bytes([0]) + b"".join(open_("/a" + c + "b") for c in '"*:<>?|\x01\x1f\x7f+,;=[]')
    + mkdir("/q?dir") + open_("/q?dir/in.txt"),
    "invalid_utf8": bytes([0]) + b"".join(open_(b"/" + s) for s in
                                          [b"\xc3", b"\x80", b"\xc0\xaf", b"\xe0\x80\xaf", b"\xed\xa0\x80",
                                           b"\xf4\x90\x80\x80", b"\xfe", b"\xf8\x88\x80\x80\x80", b"ok\xe6\x97",
                                           b"\xff\xfe"]),
    "duplicates": bytes([0]) + open_("/readme.txt") + open_("/README.TXT") + open_("/Readme.txt")
    + open_("/Long File Name.txt") + open_("/long file name.TXT") + mkdir("/docs") + mkdir("/DOCS")
    + open_("/docs/") + open_("/LONGFI~0.TXT") + open_("/with~1") + open_("/WITH~1"),
    "paths": bytes([0]) + mkdir("/docs") + open_("x:\\docs\\a.txt") + open_("//docs/b.txt") + open_("docs/c.txt")
    + open_("/none/d.txt") + open_("/DOCS/e.txt") + open_("/docs/none/f.txt") + open_("") + open_("nosep")
    + repeated(1050, ord("p")) + repeated(300, ord("q")),
    "deep": bytes([0]) + mkdir("/a") + mkdir("/a/b") + mkdir("/a/b/c") + mkdir("/a/b/c/d") + open_("/a/b/c/d/leaf")
    + write(1, 1) + table(4, 0, 1, 2, 3) + table(5, 0, 0, 0),
    "growth": bytes([1]) + mkdir("/big") + b"".join(repeated(5 * n, ord("A") + n % 26) for n in range(1, 50))
    + b"".join(open_("/big/file number %03d with a long name" % n) for n in range(60)),
    "sizes": bytes([0]) + open_("/s") + write(1, 1) + write(1, 1023) + write(1, 1) + write(1, 1024)
    + write(1, 2047) + write(1, 3, 3) + write(1, 1000, 4) + zero_writes(1) + open_("/t") + zero_writes(2)
    + write(2, 1024, 2),
    "interleaved": bytes([0]) + open_("/l") + open_("/r") + write(1, 10) + write(2, 10) + write(1, 5000)
    + write(2, 3000) + close(1) + write(1, 5) + open_("/m") + write(3, 100),
    "fill_volume": bytes([0]) + open_("/f") + write(1, 30000, 1, True) + write(1, 30000, 1, True)
    + open_("/g") + write(2, 65535, 1, True) + write(2, 100) + mkdir("/after") + open_("/after/x") + write(3, 1),
    "offset_volume": bytes([2]) + mkdir("/docs") + open_("/docs/Annual report.txt") + write(1, 5000),
    "alloc_fault": bytes([0x80, 5]) + mkdir("/docs") + open_("/docs/a") + write(1, 3000) + open_("/docs/b")
    + write(2, 10) + write(1, 100) + mkdir("/docs/sub") + open_("/docs/sub/c") + write(3, 5000),
    "alloc_fault_rest": bytes([0xC0, 9]) + mkdir("/docs") + open_("/docs/a") + write(1, 3000)
    + b"".join(open_("/docs/grow %02d with a longer name" % n) for n in range(30)) + write(1, 100),
    "fat32": bytes([15]) + mkdir("/docs") + open_("/docs/Annual report.txt") + write(1, 9000)
    + b"".join(open_("/root file %03d with a long name" % n) for n in range(100)) + write(1, 20000)
    + write(2, 100),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print("%d seeds written to %s" % (len(SEEDS), OUT))


if __name__ == "__main__":
    sys.exit(main())
