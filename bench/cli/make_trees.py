#!/usr/bin/env python3
"""The trees the command benchmarks build, generated the same way every time
(one seed, one pool of random bytes), so that bench.sh and archive_bench.sh
measure the very same tree A.

Usage: make_trees.py WORK_DIR SCALE LETTERS
  SCALE divides every count and size (1 for the real trees, 20 for --quick);
  LETTERS names the trees to make (A..H, and P or X, which build tree A).
  treeH, the empty tree, is always made.
"""
import os
import random
import sys


def main(work, scale, only):
    rnd = random.Random(2024)
    pool = rnd.randbytes(8 << 20)

    def put(path, size):
        start = rnd.randrange(0, len(pool) - 1)
        with open(path, "wb") as f:
            while size > 0:
                chunk = pool[start:start + size]
                f.write(chunk)
                size -= len(chunk)
                start = 0

    def small_tree(name, files, dirs, fmt="d%05d"):
        root = os.path.join(work, name)
        dname = lambda d: fmt % d if "%" in fmt else fmt
        for d in range(dirs):
            os.makedirs(os.path.join(root, dname(d)))
        for i in range(files):
            put(os.path.join(root, dname(i % dirs), "f%07d.dat" % i), 200 + rnd.randrange(4000))

    if "A" in only or "X" in only or "P" in only:
        # Tree A: sizes from a few bytes to a few MiB, about 700 MiB in all.
        a = os.path.join(work, "treeA")
        files, dirs = 5000 // scale, 50
        target = (700 << 20) // scale
        sizes = [int(rnd.paretovariate(1.2) * 20000) for _ in range(files)]
        factor = target / sum(sizes)
        sizes = [max(1, int(s * factor)) for s in sizes]
        for d in range(dirs):
            os.makedirs(os.path.join(a, "directory %02d" % d))
        for i, s in enumerate(sizes):
            put(os.path.join(a, "directory %02d" % (i % dirs), "file number %05d.bin" % i), s)
    if "B" in only:
        small_tree("treeB", 20000 // scale, 1, "one directory")
    if "C" in only:
        small_tree("treeC", 200000 // scale, 2000 // scale)
    if "D" in only:
        small_tree("treeD", 100000 // scale, 10000 // scale)
    if "E" in only:
        small_tree("treeE", 100000 // scale, 100)
    big = (4 << 30) - 1 if scale == 1 else (200 << 20) - 1
    if "F" in only:
        os.makedirs(os.path.join(work, "treeF"))
        with open(os.path.join(work, "treeF", "big.bin"), "wb") as f:
            left = big
            while left > 0:
                n = min(left, len(pool))
                f.write(pool[:n])
                left -= n
    if "G" in only:
        os.makedirs(os.path.join(work, "treeG"))
        with open(os.path.join(work, "treeG", "sparse.bin"), "wb") as f:
            f.truncate(big)
    os.makedirs(os.path.join(work, "treeH"), exist_ok=True)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3])
