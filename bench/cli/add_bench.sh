#!/usr/bin/env bash
# Benchmark of `quorvex add` against mcopy: 1,000 files added to a directory
# that already holds 20,000 (long names, 3 directory slots each, about 1 KiB
# of data each), in a 256 MiB FAT32 image that `quorvex build` made.  Each run
# starts from a fresh copy of that image (hyperfine --prepare, not timed).
# The result of each tool is checked: fsck.fat -n clean, 21,000 entries.
#
# Cases:
#   quorvex add   quorvex add --to /big IMAGE TREE   (hyperfine, RUNS runs)
#   mcopy         mcopy -i IMAGE TREE/* ::/big/      (one run, under a timeout)
#
# Usage: bench/cli/add_bench.sh [--quick] [--keep] [--no-peer] [WORK_DIR]
#   QUORVEX=path/to/quorvex (default: build/tools/quorvex); RUNS (default 10);
#   PEER_TIMEOUT seconds for mcopy (default 1200)
#   --quick: 2,000 files in the directory and 100 added, to try the script.
#   --no-peer: quorvex add alone (mcopy takes minutes).
# Not part of CTest: mcopy takes minutes.
set -euo pipefail

quick=0
keep=0
peer=1
work=""
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    --no-peer) peer=0 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) work="$arg" ;;
  esac
done
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
QUORVEX="$(readlink -f "${QUORVEX:-$repo/build/tools/quorvex}")"
RUNS="${RUNS:-10}"
PEER_TIMEOUT="${PEER_TIMEOUT:-1200}"
work="${work:-${TMPDIR:-/tmp}/quorvex-add-bench}"
export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1
unset SOURCE_DATE_EPOCH

for tool in "$QUORVEX" hyperfine mcopy mdir fsck.fat python3; do
  command -v "$tool" > /dev/null || { echo "add_bench: $tool not found" >&2; exit 1; }
done

rm -rf "$work"
mkdir -p "$work"
[ "$keep" = 1 ] || trap 'rm -rf "$work"' EXIT
held=20000
added=1000
if [ "$quick" = 1 ]; then held=2000; added=100; fi

echo "Generating $held files and the $added to add in $work ..."
python3 - "$work" "$held" "$added" <<'PY'
import os, random, sys
work, held, added = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(2024)
def fill(folder, names):
    os.makedirs(folder)
    for name in names:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(rnd.randbytes(rnd.randrange(200, 1800)))
fill(os.path.join(work, "first", "big"), ["file number %05d.txt" % i for i in range(held)])
fill(os.path.join(work, "second"), ["new file %04d.txt" % i for i in range(added)])
PY

cd "$work"
"$QUORVEX" build --size 256M --fat 32 base.img first > /dev/null

check() {  # check IMAGE: fsck.fat clean, the directory holds every file
  fsck.fat -n "$1" > fsck.log 2>&1 || { cat fsck.log >&2; exit 1; }
  local n
  n=$(mdir -b -i "$1" ::/big | wc -l)
  [ "$n" = $((held + added)) ] || { echo "add_bench: $1 holds $n entries in /big" >&2; exit 1; }
}

hyperfine -N -r "$RUNS" --prepare "cp base.img q.img" --export-json add.json \
  -n "quorvex add" "$QUORVEX add --to /big q.img second" > hyperfine.log
check q.img

cp base.img m.img
start=$(date +%s%N)
if [ "$peer" = 0 ]; then
  mcopy_s="not run"
elif timeout "$PEER_TIMEOUT" mcopy -i m.img second/* ::/big/; then
  mcopy_s=$(( ($(date +%s%N) - start) / 1000000 ))
  check m.img
else
  mcopy_s="timeout (> $PEER_TIMEOUT s)"
fi

python3 - add.json "$mcopy_s" "$held" "$added" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print("| case | time |")
print("|---|---:|")
print("| quorvex add: %s files into a directory of %s | %.3f s (median of %d, min %.3f) |"
      % (sys.argv[4], sys.argv[3], r["median"], len(r["times"]), r["min"]))
m = sys.argv[2]
print("| mcopy: the same | %s |" % (m if not m.isdigit() else "%.1f s" % (int(m) / 1000)))
PY
