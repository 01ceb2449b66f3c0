#!/bin/sh
# Builds a fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs it for a bounded time on its seed corpus.
#
#   fuzz/run.sh [SECONDS] [extra libFuzzer options...]
#
# FUZZ_TARGET picks the target: fuzz_ops (default; programs of slot calls on
# a fresh volume, seeds in fuzz/corpus/, kept failures in fuzz/regressions/)
# or fuzz_existing (existing images opened without formatting, seeds in
# fuzz/corpus-existing/, failures in fuzz/regressions-existing/).
# New corpus entries go to a scratch corpus in the build folder; an input
# that makes the target fail is written to the regressions folder, where the
# replay tests replay it from then on.  FUZZ_BUILD_DIR selects the build
# folder (default: build-fuzz in the repository), FUZZ_JOBS the number of
# parallel fuzzing processes (default 1).
set -eu

seconds=${1:-60}
[ $# -gt 0 ] && shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-1}
target=${FUZZ_TARGET:-fuzz_ops}
case $target in
  fuzz_ops) seeds=$root/fuzz/corpus regressions=$root/fuzz/regressions scratch=$build/corpus limits="" ;;
  fuzz_existing) seeds=$root/fuzz/corpus-existing regressions=$root/fuzz/regressions-existing
                 scratch=$build/corpus-existing limits="-max_len=65536" ;;
  *) echo "unknown FUZZ_TARGET $target" >&2; exit 2 ;;
esac
mkdir -p "$scratch" "$regressions"

sources=$(ls "$root"/src/*/*.cpp | grep -v -e platform_win32.cpp -e library_entry.cpp)
flags="-std=c++20 -O1 -g -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
# The checker runs on every input but is not what is being explored: it is
# built without coverage instrumentation, which would make it the slowest
# part of every run.
clang++ $flags -O2 -fsanitize=address,undefined -c "$root/tests/reliability/checker.cpp" -o "$build/checker.o"
clang++ $flags -fsanitize=fuzzer,address,undefined \
  -DQUORVEX_BUILDING -DQUORVEX_TEST_HOOKS -DQUORVEX_VERSION_TEXT='"fuzz"' \
  -I"$root/include" -I"$root/src" -I"$root/tests/reliability" \
  $sources "$root/fuzz/$target.cpp" "$build/checker.o" \
  -o "$build/$target"

cd "$build"
parallel=""
[ "$jobs" -gt 1 ] && parallel="-jobs=$jobs -workers=$jobs"
set +e
# shellcheck disable=SC2086
"$build/$target" -max_total_time="$seconds" -print_final_stats=1 $parallel \
  -timeout=20 -rss_limit_mb=4096 $limits \
  -artifact_prefix="$regressions/" "$@" \
  "$scratch" "$seeds" >"$build/$target.log" 2>&1
status=$?
set -e
tail -n 25 "$build/$target.log"
# With several jobs libFuzzer writes each job's log to fuzz-N.log.
cat "$build"/fuzz-*.log 2>/dev/null | grep -h -e stat::number_of_executed_units -e ERROR || true
exit $status
