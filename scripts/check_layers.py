#!/usr/bin/env python3
"""Checks the include graph of src/: every #include "folder/..." of a library
source must name its own folder or a lower layer, so nothing includes upward
(and no two folders of one layer include each other).  Also keeps the test
hooks (platform/seams.h) out of everything but the platform layer.

Layers, top to bottom:
    interface > file > dir > fat, format > device > names > platform, common

Usage: check_layers.py [SRC_DIR]   (default: src/ next to this script's folder)
Prints each offending line and exits 1 when there is one.
"""
import pathlib
import re
import sys

RANK = {
    "interface": 6,
    "file": 5,
    "dir": 4,
    "fat": 3,
    "format": 3,
    "device": 2,
    "names": 1,
    "platform": 0,
    "common": 0,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
HOOK_HEADERS = {"platform/seams.h", "platform/hooks.h"}


def check(src: pathlib.Path) -> list[str]:
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in RANK:
            problems.append(f"{path}: folder {folder!r} has no layer")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if "/" not in target:
                continue  # the public header (include/) or a local file
            target_folder = target.split("/")[0]
            where = f"{path}:{number}: {line.strip()}"
            if target_folder not in RANK:
                problems.append(f"{where}: unknown folder {target_folder!r}")
            elif target_folder != folder and RANK[target_folder] >= RANK[folder]:
                problems.append(f"{where}: {folder} (layer {RANK[folder]}) includes "
                                f"{target_folder} (layer {RANK[target_folder]})")
            elif target in HOOK_HEADERS and folder != "platform":
                problems.append(f"{where}: the test hooks belong to the platform layer")
    return problems


def main() -> int:
    default = pathlib.Path(__file__).resolve().parent.parent / "src"
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    problems = check(src)
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} include(s) against the layers", file=sys.stderr)
        return 1
    print(f"check_layers: the include graph of {src} runs only downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
