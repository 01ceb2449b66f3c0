#!/usr/bin/env bash
# Benchmark of `quorvex build` against mkfs.fat + mcopy -s and genimage, with
# plain concatenation of the same files into one file (`cat > one`, which
# coreutils 9 does in the kernel with copy_file_range) as the floor.  Every
# case is built by every tool in one run, side by side; times are medians of
# hyperfine runs (peers on the large trees: one run under a timeout).
#
# Cases:
#   A  5,000 files, about 700 MiB, in 50 directories
#   B  20,000 small files in one directory
#   C  200,000 small files in 2,000 directories
#   D  100,000 small files in 10,000 directories     (per file against E)
#   E  100,000 small files in 100 directories
#   F  one file of 4 GiB - 1 bytes of data; also cat and quorvex in turn,
#      the order swapped each round, sync before every run (steadier: F's
#      time depends on the page-cache state the run before left)
#   G  one sparse file of 4 GiB - 1 bytes (no data at all)
#   H  an empty 2 TiB FAT32 volume (no tree): time, bytes written, disk, RSS
#   P  tree A as a plain volume, a disk with an MBR and a GPT disk: what a
#      partition table costs (P_ROUNDS rounds of one build of each, default
#      15, their order rotated; the median of each kind's ratio to the plain
#      build of its round)
#   X  tree A on a loop-mounted XFS with reflink, in-kernel copies against
#      plain copies forced (QUORVEX_PLAIN_COPY=1), with the automatic cluster
#      size and with --cluster-size 4096 (extents are shared only where a
#      file's clusters start on 4 KiB blocks), beside their floor: the same
#      files copied alone at the image's places, in-kernel and plain
#      (copy_floor.c, built with cc); each also with sync -f of the file
#      system after it; needs root and a kernel that mounts XFS, skipped with
#      a message otherwise
#
# Usage: bench/cli/bench.sh [--quick] [--keep] [--no-peers] [--only LETTERS] [WORK_DIR]
#   QUORVEX=path/to/quorvex   (default: build/tools/quorvex)
#   RUNS=N                    hyperfine runs per timing (default 5)
#   PEER_TIMEOUT=seconds      per peer run on C..G (default 600; "timeout" then)
#   --quick: trees 20 times smaller, to try the script itself.
#   --only ABX: just these cases.
#   --no-peers: quorvex and cat only (minutes instead of an hour on B..E).
# Not part of CTest: it takes many minutes and ~20 GB of disk space.  The
# machine's load shows in every figure; run it on a quiet machine for figures
# to quote, or quote the ratios (each case's tools run back to back).
set -euo pipefail

quick=0
keep=0
peers=1
only="ABCDEFGHPX"
work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    --only) shift; only="$1" ;;
    --no-peers) peers=0 ;;
    -h|--help) sed -n '2,41p' "$0"; exit 0 ;;
    *) work="$1" ;;
  esac
  shift
done
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
QUORVEX="${QUORVEX:-$repo/build/tools/quorvex}"
QUORVEX="$(readlink -f "$QUORVEX")"
RUNS="${RUNS:-5}"
PEER_TIMEOUT="${PEER_TIMEOUT:-600}"
work="${work:-${TMPDIR:-/tmp}/quorvex-bench}"
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
unset SOURCE_DATE_EPOCH

for tool in "$QUORVEX" mkfs.fat mcopy fsck.fat python3 hyperfine strace; do
  command -v "$tool" > /dev/null || { echo "bench: $tool not found" >&2; exit 1; }
done
have_genimage=0
command -v genimage > /dev/null && have_genimage=1
want() { case "$only" in *"$1"*) return 0 ;; *) return 1 ;; esac; }

rm -rf "$work"
mkdir -p "$work"
cleanup() {
  if mountpoint -q "$work/xfs" 2>/dev/null; then umount "$work/xfs" || true; fi
  [ "$keep" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

scale=1
[ "$quick" = 1 ] && scale=20

echo "Generating the trees in $work ..."
python3 "$here/make_trees.py" "$work" "$scale" "$only"

ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }

# median SECONDS of a command: hyperfine, RUNS runs, the image removed first.
median() {  # image command...
  local img="$1"; shift
  local json="$work/hf.json" cmd
  cmd=$(printf '%q ' "$@")
  if ! hyperfine --shell bash --style none --runs "$RUNS" --warmup 1 --prepare "rm -f $(printf %q "$img")" \
       --export-json "$json" "$cmd" > "$work/last.log" 2>&1; then
    echo "bench: command failed: $cmd" >&2; tail -5 "$work/last.log" >&2; echo failed; return
  fi
  python3 -c "import json,sys; print('%.3f' % json.load(open(sys.argv[1]))['results'][0]['median'])" "$json"
}

# The median SECONDS of each command, then the least of each, in one
# hyperfine run: prepare runs before every run of every command.
timings() {  # prepare command...
  local prep="$1"; shift
  local json="$work/hf.json" n=$#
  if ! hyperfine --shell bash --style none --runs "$RUNS" --warmup 1 --prepare "$prep" \
       --export-json "$json" "$@" > "$work/last.log" 2>&1; then
    echo "bench: a command failed: $*" >&2; tail -5 "$work/last.log" >&2
    yes failed | head -n "$((2 * n))" | tr '\n' ' '; echo; return
  fi
  python3 -c "import json,sys; r = json.load(open(sys.argv[1]))['results']
print(' '.join(['%.3f' % x['median'] for x in r] + ['%.3f' % x['min'] for x in r]))" "$json"
}

# SECONDS of one run under the peer timeout (or "timeout").
once() {
  local t0 t1 rc=0
  t0=$(date +%s.%N)
  # Through bash, which knows the exported helper functions.
  timeout "$PEER_TIMEOUT" bash -c '"$@"' run "$@" > "$work/last.log" 2>&1 || rc=$?
  t1=$(date +%s.%N)
  if [ $rc = 124 ]; then echo timeout; return; fi
  if [ $rc != 0 ]; then echo "bench: command failed ($rc): $*" >&2; tail -5 "$work/last.log" >&2; echo failed; return; fi
  python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$t1"
}

concat_tree() { find "$1" -type f -print0 | sort -z | xargs -0 -r cat > "$2"; }
export -f concat_tree

mkfs_mcopy() {  # image size_kib tree
  rm -f "$1"
  mkfs.fat -C "$1" "$2" > /dev/null
  if [ -n "$(ls -A "$3")" ]; then mcopy -s -i "$1" "$3"/* ::/; fi
}
export -f mkfs_mcopy

run_genimage() {  # image size_kib tree
  local cfg="$1.cfg" entries=""
  for e in "$3"/*; do [ -e "$e" ] && entries="$entries \"$(basename "$e")\","; done
  printf 'image %s {\n  vfat { files = { %s } }\n  size = %sK\n}\n' \
    "$(basename "$1")" "${entries%,}" "$2" > "$cfg"
  rm -rf "$1.tmp" "$1.root"
  mkdir -p "$1.root"
  genimage --config "$cfg" --rootpath "$1.root" --tmppath "$1.tmp" --inputpath "$3" \
    --outputpath "$(dirname "$1")"
}
export -f run_genimage

# Bytes a command writes (write, pwrite and in-kernel copies, counted by strace).
written() {
  strace -f -qq -e trace=write,pwrite64,pwritev,copy_file_range -o "$work/strace.log" "$@" > /dev/null 2>&1
  python3 - "$work/strace.log" <<'PY'
import re, sys
total = 0
for line in open(sys.argv[1]):
    m = re.search(r"=\s*(\d+)\s*$", line)
    if m and not line.split(None, 1)[-1].startswith(("write(1,", "write(2,")):
        total += int(m.group(1))
print(total)
PY
}

disk_of() { du --block-size=1 "$1" | cut -f1; }

# fsck.fat -n finds nothing.  fsck.fat 4.2 counts a chain's bytes in 32 bits,
# so a file of 4 GiB - 1 bytes (a chain of exactly 4 GiB) reads to it as a
# chain of 0 bytes; that one finding is checked with mtools instead.
fsck_ok() {
  local out
  if out=$(fsck.fat -n "$1" 2>&1); then return 0; fi
  if [ "$(printf '%s\n' "$out" | grep -c 'cluster chain length is 0 bytes')" = 1 ] &&
     printf '%s\n' "$out" | grep -q 'File size is 4294967295 bytes' &&
     ! printf '%s\n' "$out" | grep -v -e '^fsck.fat' -e '^/' -e 'File size is 4294967295' \
       -e 'Truncating file' -e '^$' -e 'Leaving filesystem' -e 'files,' | grep -q .; then
    mdir -i "$1" -/ ::/ 2>/dev/null | grep -q 4294967295 && { echo "  (fsck.fat's 32-bit chain length; mtools reads the 4294967295-byte file)"; return 0; }
  fi
  printf '%s\n' "$out" >&2
  return 1
}

results=()
record() { results+=("$*"); }

bench_tree() {  # case tree [extra quorvex options...]
  local name="$1" tree="$2"; shift 2
  local files bytes size_kib t_cat t_q t_m="-" t_g="-" img="$work/$name.qvx.img"
  files=$(find "$tree" -type f | wc -l)
  bytes=$(du -sb --apparent-size "$tree" | cut -f1)
  concat_tree "$tree" /dev/null  # warm the page cache: every tool reads from memory alike
  t_cat=$(median "$work/$name.cat" bash -c "concat_tree $(printf %q "$tree") $(printf %q "$work/$name.cat")")
  rm -f "$work/$name.cat"
  t_q=$(median "$img" "$QUORVEX" build "$@" "$img" "$tree")
  "$QUORVEX" build "$@" "$img" "$tree" > /dev/null
  size_kib=$(( $(stat -c %s "$img") / 1024 ))
  fsck_ok "$img" || { echo "bench: quorvex image of $name fails fsck.fat" >&2; exit 1; }
  local disk; disk=$(disk_of "$img")
  rm -f "$img"
  # The peers choose other cluster sizes: they get a quarter more room.
  local peer_kib=$(( size_kib + size_kib / 4 + 4096 ))
  local peer=once
  if [ "$peers" = 1 ]; then
    t_m=$($peer mkfs_mcopy "$work/$name.mcopy.img" "$peer_kib" "$tree")
    rm -f "$work/$name.mcopy.img"
  fi
  if [ "$peers" = 1 ] && [ "$have_genimage" = 1 ]; then
    t_g=$($peer run_genimage "$work/$name.gen.img" "$peer_kib" "$tree")
    rm -rf "$work/$name.gen.img"*
  fi
  record "$name|$files|$bytes|$size_kib|$disk|$t_cat|$t_q|$t_m|$t_g"
  echo "  $name: files $files, bytes $bytes, image ${size_kib} KiB, disk $disk, cat $t_cat, quorvex $t_q, mkfs+mcopy $t_m, genimage $t_g"
}

# One large file moves through the page cache, and what its 4 GiB of new
# pages cost depends on what the run before left behind (memory just freed
# by an rm, dirty pages still being written back): cat and quorvex run in
# turn here, the order swapped each round, the outputs removed and sync run
# before every run.  Prints the medians and their ratio.
rounds_in_turn() {  # case tree
  local name="$1" tree="$2" img="$work/$1.turn.img" out="$work/$1.turn.cat" r t0 t1
  local -a t_cat=() t_q=()
  for r in $(seq 1 "$RUNS"); do
    for who in $([ $((r % 2)) = 1 ] && echo "cat quorvex" || echo "quorvex cat"); do
      rm -f "$img" "$out"; sync
      t0=$(date +%s.%N)
      if [ "$who" = cat ]; then concat_tree "$tree" "$out"; else "$QUORVEX" build "$img" "$tree" > /dev/null; fi
      t1=$(date +%s.%N)
      if [ "$who" = cat ]; then t_cat+=("$t0 $t1"); else t_q+=("$t0 $t1"); fi
    done
  done
  rm -f "$img" "$out"
  python3 - "$name" "${#t_cat[@]}" "${t_cat[@]}" "${t_q[@]}" <<'PY'
import statistics, sys
name, n = sys.argv[1], int(sys.argv[2])
spans = [float(b) - float(a) for a, b in (x.split() for x in sys.argv[3:])]
cat, q = statistics.median(spans[:n]), statistics.median(spans[n:])
print("  %s in turn (%d rounds, sync before each run): cat %.3f, quorvex %.3f, %.2fx" % (name, n, cat, q, q / cat))
PY
}

want A && { echo "Case A ..."; bench_tree A "$work/treeA"; }
want B && { echo "Case B ..."; bench_tree B "$work/treeB"; }
want C && { echo "Case C ..."; bench_tree C "$work/treeC"; }
want D && { echo "Case D ..."; bench_tree D "$work/treeD"; }
want E && { echo "Case E ..."; bench_tree E "$work/treeE"; }
want F && { echo "Case F ..."; bench_tree F "$work/treeF"; rounds_in_turn F "$work/treeF"; rm -rf "$work/treeF"; }
want G && { echo "Case G ..."; bench_tree G "$work/treeG"; }

show_ratio() {  # value floor
  case "$1" in timeout|failed|-) echo "$1" ;; *) echo "$(ratio "$1" "$2")x" ;; esac
}

echo
echo "quorvex $("$QUORVEX" --version | sed 's/^quorvex //'), mkfs.fat + mcopy $(mcopy --version | head -1 | awk '{print $NF}')$([ "$have_genimage" = 1 ] && echo ", genimage $(genimage --version 2>/dev/null | awk '{print $NF}')"); medians of $RUNS runs (peers: one run, timeout ${PEER_TIMEOUT} s)"
printf '%-4s %7s %9s %9s %10s | %8s | %9s %7s | %10s %8s | %10s %8s\n' \
  case files data_MiB image_MiB image_disk "cat s" "quorvex s" "/cat" "mkfs+mcopy" "/cat" "genimage" "/cat"
for r in "${results[@]}"; do
  IFS='|' read -r name files bytes size_kib disk t_cat t_q t_m t_g <<< "$r"
  printf '%-4s %7s %9s %9s %9sM | %8s | %9s %7s | %10s %8s | %10s %8s\n' \
    "$name" "$files" "$((bytes >> 20))" "$((size_kib >> 10))" "$((disk >> 20))" "$t_cat" "$t_q" \
    "$(show_ratio "$t_q" "$t_cat")" "$t_m" "$(show_ratio "$t_m" "$t_cat")" \
    "$t_g" "$(show_ratio "$t_g" "$t_cat")"
done
if want D && want E; then
  d=""; e=""
  for r in "${results[@]}"; do
    IFS='|' read -r name files _ _ _ _ t_q _ _ <<< "$r"
    [ "$name" = D ] && d=$(python3 -c "print($t_q / $files * 1e6)")
    [ "$name" = E ] && e=$(python3 -c "print($t_q / $files * 1e6)")
  done
  [ -n "$d" ] && [ -n "$e" ] && printf 'per file: D %.1f us, E %.1f us, D/E %s\n' "$d" "$e" "$(ratio "$d" "$e")"
fi

if want H; then
  echo
  echo "Case H: empty 2 TiB FAT32 volume (4294967295 sectors)"
  img="$work/H.img"
  size=$(( 4294967295 * 512 ))
  t=$(median "$img" "$QUORVEX" build --size "$size" "$img" "$work/treeH")
  rm -f "$img"
  w=$(written "$QUORVEX" build --size "$size" "$img" "$work/treeH")
  rss=$( { /usr/bin/time -f %M "$QUORVEX" build --size "$size" "$img.2" "$work/treeH" > /dev/null ; } 2>&1 | tail -1)
  rm -f "$img.2"
  fsck.fat -n "$img" > /dev/null || { echo "bench: the 2 TiB image fails fsck.fat" >&2; exit 1; }
  mdir -i "$img" ::/ > /dev/null 2>&1 || mdir -i "$img" ::/ 2>&1 | grep -q "No files" || { echo "bench: mtools refuses the 2 TiB image" >&2; exit 1; }
  printf 'quorvex: %s s, %s bytes written, %s bytes of disk, %s KiB max RSS\n' "$t" "$w" "$(disk_of "$img")" "$rss"
  t_m=$(once mkfs.fat -C -F 32 "$img.mkfs" $(( size / 1024 )))
  printf 'mkfs.fat: %s s, %s bytes of disk\n' "$t_m" "$( [ -f "$img.mkfs" ] && disk_of "$img.mkfs" || echo -)"
  rm -f "$img" "$img.mkfs"
fi

if want P; then
  echo
  rounds="${P_ROUNDS:-15}"
  echo "Case P: tree A with and without a partition table ($rounds rounds, order rotated)"
  concat_tree "$work/treeA" /dev/null
  kinds=(plain mbr gpt)
  declare -A p_times=()
  for round in $(seq 0 $((rounds - 1))); do
    for i in 0 1 2; do
      kind=${kinds[$(( (i + round) % 3 ))]}
      opts=()
      [ "$kind" = plain ] || opts=("--$kind")
      sync
      p_times[$kind]+="$(once "$QUORVEX" build "${opts[@]}" "$work/P-$kind.img" "$work/treeA") "
    done
  done
  sgdisk -v "$work/P-gpt.img" 2> /dev/null | grep -q "No problems found" ||
    { echo "bench: the --gpt image of tree A fails sgdisk -v" >&2; exit 1; }
  rm -f "$work"/P-*.img
  python3 - "${p_times[plain]}" "${p_times[mbr]}" "${p_times[gpt]}" <<'PY'
import statistics, sys
plain, mbr, gpt = ([float(t) for t in a.split()] for a in sys.argv[1:])
print("%-8s | %9s | %s" % ("table", "quorvex s", "build / plain build of the round"))
for name, runs in (("none", plain), ("--mbr", mbr), ("--gpt", gpt)):
    ratios = sorted(t / p for t, p in zip(runs, plain))
    print("%-8s | %9.3f | %.3fx (quartiles %.3f to %.3f)" % (
        name, statistics.median(runs), statistics.median(ratios),
        ratios[len(ratios) // 4], ratios[(3 * len(ratios)) // 4]))
PY
fi

if want X; then
  echo
  echo "Case X: tree A on XFS with reflink"
  if [ "$(id -u)" != 0 ] || ! command -v mkfs.xfs > /dev/null; then
    echo "skipped: needs root and xfsprogs"
  else
    truncate -s 4G "$work/xfs.img"
    mkfs.xfs -q -m reflink=1 "$work/xfs.img"
    mkdir -p "$work/xfs"
    if ! mount -o loop "$work/xfs.img" "$work/xfs" 2> "$work/mount.log"; then
      echo "skipped: this kernel cannot mount the XFS file ($(cat "$work/mount.log"))"
    else
      cp -a "$work/treeA" "$work/xfs/treeA"
      img="$work/xfs/A.img"
      floor="$work/xfs/floor.img"
      used() { df --block-size=1 --output=used "$work/xfs" | tail -1; }
      # One fixed time stamp, so both builds give the same bytes.
      export SOURCE_DATE_EPOCH=1700000000
      data=$(du -sb --apparent-size "$work/xfs/treeA" | cut -f1)
      # The floor: the same files copied alone, at the places the image gives
      # them, in-kernel and plain (bench/cli/copy_floor.c).
      cc -O2 -o "$work/copy_floor" "$here/copy_floor.c"
      find "$work/xfs/treeA" -type f | LC_ALL=C sort > "$work/listA"
      # Every timed run starts with the previous run's image gone and the
      # file system's dirty data written.
      prep="rm -f $(printf %q "$img") $(printf %q "$floor"); sync -f $(printf %q "$work/xfs")"
      sync_fs="sync -f $(printf %q "$work/xfs")"
      # The automatic cluster size, and 4 KiB clusters: extents are shared
      # only where a file's clusters start on the file system's blocks.
      for opts in "" "--cluster-size 4096"; do
        rm -f "$img"; sync; before=$(used)
        # shellcheck disable=SC2086  # opts: words on purpose
        "$QUORVEX" build $opts --verbose "$img" "$work/xfs/treeA" 2> /dev/null |
          sed -n -e 's/.*\(Built .*\)/\1/p' -e '/data clusters/p'
        sync; after=$(used)
        # shellcheck disable=SC2086
        env QUORVEX_PLAIN_COPY=1 "$QUORVEX" build $opts "$img.plain" "$work/xfs/treeA" > /dev/null
        cmp "$img" "$img.plain" || { echo "bench: reflinked and plain images differ" >&2; exit 1; }
        fsck.fat -n "$img" > /dev/null || { echo "bench: the XFS-built image fails fsck.fat" >&2; exit 1; }
        # Where the image's data area starts, its cluster size and length.
        read -r data_start cluster img_bytes < <(python3 - "$img" <<'PY'
import os, struct, sys
b = open(sys.argv[1], 'rb').read(512)
sector, spc, reserved, fats, roots, fat16 = struct.unpack_from('<HBHBH', b, 11) + struct.unpack_from('<H', b, 22)
fat_sectors = fat16 or struct.unpack_from('<I', b, 36)[0]
root_sectors = (roots * 32 + sector - 1) // sector
print((reserved + fats * fat_sectors + root_sectors) * sector, spc * sector, os.path.getsize(sys.argv[1]))
PY
        )
        rm -f "$img" "$img.plain"
        # shellcheck disable=SC2086
        q_kernel="$(printf '%q ' "$QUORVEX" build $opts "$img" "$work/xfs/treeA")"
        q_plain="QUORVEX_PLAIN_COPY=1 $q_kernel"
        f_args="$(printf '%q ' "$work/listA" "$floor" "$data_start" "$cluster" "$img_bytes")"
        f_kernel="$(printf %q "$work/copy_floor") kernel $f_args"
        f_plain="$(printf %q "$work/copy_floor") plain $f_args"
        read -r t_qk t_qp t_fk t_fp _ < <(timings "$prep" "$q_kernel" "$q_plain" "$f_kernel" "$f_plain")
        # The same with the file system's dirty data written at the end
        # (sync -f): the data on the disk, where shared extents need almost
        # no writing.  The disk is shared with whatever else runs, so these
        # vary more; the least of the runs is shown beside the median.
        read -r s_qk s_qp s_fk s_fp m_qk m_qp m_fk m_fp < <(timings "$prep" \
          "$q_kernel && $sync_fs" "$q_plain && $sync_fs" "$f_kernel && $sync_fs" "$f_plain && $sync_fs")
        row() { printf '%-30s | %9s | %9s | %s\n' "$@"; }
        row "cluster size $cluster" "in-kernel" "plain" "plain / in-kernel"
        row "quorvex build" "$t_qk s" "$t_qp s" "$(ratio "$t_qp" "$t_qk")x"
        row "floor (the copies alone)" "$t_fk s" "$t_fp s" "$(ratio "$t_fp" "$t_fk")x"
        row "quorvex / floor" "$(ratio "$t_qk" "$t_fk")x" "$(ratio "$t_qp" "$t_fp")x" ""
        row "quorvex build + sync -f" "$s_qk s" "$s_qp s" "$(ratio "$s_qp" "$s_qk")x"
        row "  least of the runs" "$m_qk s" "$m_qp s" "$(ratio "$m_qp" "$m_qk")x"
        row "floor + sync -f" "$s_fk s" "$s_fp s" "$(ratio "$s_fp" "$s_fk")x"
        row "  least of the runs" "$m_fk s" "$m_fp s" "$(ratio "$m_fp" "$m_fk")x"
        row "quorvex / floor, with sync -f" "$(ratio "$s_qk" "$s_fk")x" "$(ratio "$s_qp" "$s_fp")x" ""
        printf "the image's own disk use: %s bytes for %s bytes of data (%s %%); images identical\n" \
          "$((after - before))" "$data" "$(python3 -c "print('%.2f' % (100 * ($after - $before) / $data))")"
      done
      umount "$work/xfs"
    fi
  fi
fi
