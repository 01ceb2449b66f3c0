#!/usr/bin/env python3
"""libquorvex.so exports exactly the functions quorvex.dll exports: the names
the Windows export test lists, which are also those of quorvex.def.

    check_so_exports.py LIBQUORVEX_SO QUORVEX_DEF
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "win"))
from check_win import DLL_EXPORTS  # noqa: E402


def main():
    so, def_file = sys.argv[1], sys.argv[2]
    dump = subprocess.run(["nm", "-D", "--defined-only", so], check=True,
                          stdout=subprocess.PIPE).stdout.decode()
    exported = {m.group(1) for m in re.finditer(r"^\S+\s+T\s+(\S+)$", dump, re.M)}
    with open(def_file) as f:
        text = f.read().split("EXPORTS", 1)[1]
    in_def = {line.strip() for line in text.splitlines() if line.strip() and
              not line.strip().startswith(";")}
    problems = []
    if exported != DLL_EXPORTS:
        problems.append("libquorvex.so exports %s, expected %s" % (sorted(exported), sorted(DLL_EXPORTS)))
    if in_def != DLL_EXPORTS:
        problems.append("quorvex.def lists %s, expected %s" % (sorted(in_def), sorted(DLL_EXPORTS)))
    for p in problems:
        print("FAIL", p)
    print("exports:", " ".join(sorted(exported)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
