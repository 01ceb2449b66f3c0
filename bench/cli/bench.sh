#!/usr/bin/env bash
# Benchmark of `quorvex build` against mkfs.fat + mcopy -s (and genimage when
# it is installed), with plain concatenation of the same files into one file
# (`cat > one`, a read and a write of every byte) as the floor.
#
# Two generated trees, each built once by every tool, side by side:
#   A  5,000 files, about 700 MiB, in 50 directories
#   B  20,000 small files in one directory
#
# Usage: bench/cli/bench.sh [--quick] [--keep] [WORK_DIR]
#   QUORVEX=path/to/quorvex (default: build/tools/quorvex)
#   MCOPY_TIMEOUT=seconds   (default 1800; a slower mcopy is reported as such)
#   --quick: trees 20 times smaller, to try the script itself.
# Not part of CTest: it takes minutes and gigabytes of disk space.
set -euo pipefail

quick=0
keep=0
work=""
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) work="$arg" ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
QUORVEX="${QUORVEX:-$repo/build/tools/quorvex}"
MCOPY_TIMEOUT="${MCOPY_TIMEOUT:-1800}"
work="${work:-${TMPDIR:-/tmp}/quorvex-bench}"
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
unset SOURCE_DATE_EPOCH

for tool in "$QUORVEX" mkfs.fat mcopy fsck.fat python3; do
  command -v "$tool" > /dev/null || { echo "bench: $tool not found" >&2; exit 1; }
done
have_genimage=0
command -v genimage > /dev/null && have_genimage=1

rm -rf "$work"
mkdir -p "$work"
[ "$keep" = 1 ] || trap 'rm -rf "$work"' EXIT

scale=1
[ "$quick" = 1 ] && scale=20

echo "Generating the trees in $work ..."
python3 - "$work" "$scale" <<'PY'
import os, random, sys
work, scale = sys.argv[1], int(sys.argv[2])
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

# Tree B: small files in one directory.
b = os.path.join(work, "treeB", "one directory")
os.makedirs(b)
for i in range(20000 // scale):
    put(os.path.join(b, "f%07d.dat" % i), 200 + rnd.randrange(4000))
PY

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$2"; }
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }

# Runs a command, prints its wall time in seconds (or "timeout").
timed() {
  local t0 t1
  sync
  t0=$(now)
  if "$@" > "$work/last.log" 2>&1; then
    t1=$(now)
    elapsed "$t0" "$t1"
  else
    local rc=$?
    if [ $rc = 124 ]; then echo timeout; else
      echo "bench: command failed ($rc): $*" >&2; tail -5 "$work/last.log" >&2; echo failed
    fi
  fi
}

concat_tree() { find "$1" -type f -print0 | sort -z | xargs -0 cat > "$2"; }

mkfs_mcopy() {  # image size_kib tree
  rm -f "$1"
  mkfs.fat -C "$1" "$2" > /dev/null
  timeout "$MCOPY_TIMEOUT" mcopy -s -i "$1" "$3"/* ::/
}

run_genimage() {  # image size_kib tree
  local cfg="$work/genimage.cfg" entries=""
  for e in "$3"/*; do entries="$entries \"$(basename "$e")\","; done
  printf 'image %s {\n  vfat { files = { %s } }\n  size = %sK\n}\n' \
    "$(basename "$1")" "${entries%,}" "$2" > "$cfg"
  rm -rf "$work/gi-tmp" "$work/gi-root"
  mkdir -p "$work/gi-root"
  timeout "$MCOPY_TIMEOUT" genimage --config "$cfg" --rootpath "$work/gi-root" \
    --tmppath "$work/gi-tmp" --inputpath "$3" --outputpath "$(dirname "$1")"
}

results=()
bench_tree() {  # name tree
  local name="$1" tree="$2"
  local files bytes
  files=$(find "$tree" -type f | wc -l)
  bytes=$(du -sb "$tree" | cut -f1)
  # Warm the page cache so that every tool reads from memory alike.
  concat_tree "$tree" /dev/null

  local t_cat t_q t_m t_g="-" size_kib
  t_cat=$(timed concat_tree "$tree" "$work/$name.cat")
  rm -f "$work/$name.cat"
  t_q=$(timed "$QUORVEX" build "$work/$name.qvx.img" "$tree")
  size_kib=$(( $(stat -c %s "$work/$name.qvx.img") / 1024 ))
  fsck.fat -n "$work/$name.qvx.img" > /dev/null || { echo "bench: quorvex image of $name fails fsck.fat" >&2; exit 1; }
  rm -f "$work/$name.qvx.img"
  t_m=$(timed mkfs_mcopy "$work/$name.mcopy.img" "$size_kib" "$tree")
  rm -f "$work/$name.mcopy.img"
  if [ "$have_genimage" = 1 ]; then
    t_g=$(timed run_genimage "$work/$name.gen.img" "$size_kib" "$tree")
    rm -f "$work/$name.gen.img"
  fi
  results+=("$name|$files|$bytes|$size_kib|$t_cat|$t_q|$t_m|$t_g")
}

echo "Tree A ..."
bench_tree "A" "$work/treeA"
echo "Tree B ..."
bench_tree "B" "$work/treeB"

show_ratio() {  # value floor
  case "$1" in timeout|failed|-) echo "$1" ;; *) echo "$(ratio "$1" "$2")x" ;; esac
}

echo
echo "quorvex $("$QUORVEX" --version | sed 's/^quorvex //'), mkfs.fat + mcopy $(mcopy --version | head -1 | awk '{print $NF}')$([ "$have_genimage" = 1 ] && echo ", genimage $(genimage --version 2>/dev/null | awk '{print $NF}')")"
printf '%-5s %7s %9s %10s | %9s | %9s %7s | %10s %7s | %10s %7s | %s\n' \
  tree files MiB image_MiB "cat s" "quorvex s" "/cat" "mkfs+mcopy" "/cat" "genimage" "/cat" "quorvex/(mkfs+mcopy)"
for r in "${results[@]}"; do
  IFS='|' read -r name files bytes size_kib t_cat t_q t_m t_g <<< "$r"
  vs="-"
  case "$t_m" in timeout) vs="< $(ratio "$t_q" "$MCOPY_TIMEOUT")" ;; failed) ;; *) vs=$(ratio "$t_q" "$t_m") ;; esac
  printf '%-5s %7s %9s %10s | %9s | %9s %7s | %10s %7s | %10s %7s | %s\n' \
    "$name" "$files" "$((bytes >> 20))" "$((size_kib >> 10))" "$t_cat" "$t_q" \
    "$(show_ratio "$t_q" "$t_cat")" "$t_m" "$(show_ratio "$t_m" "$t_cat")" \
    "$t_g" "$(show_ratio "$t_g" "$t_cat")" "$vs"
done
[ "$MCOPY_TIMEOUT" ] && echo "(timeout = stopped after ${MCOPY_TIMEOUT} s)"
