#!/bin/sh
# Builds the archive fuzz target (the command's archive source) with clang
# (libFuzzer, AddressSanitizer, UBSan) and runs it for a bounded time on its
# seed corpus, fuzz/corpus_archive/.
#
#   fuzz/run_archive.sh [SECONDS] [extra libFuzzer options...]
#
# New corpus entries go to a scratch corpus in the build folder; an input
# that makes the target fail is written to fuzz/regressions_archive/, where
# the fuzz_archive_replay test replays it from then on.  FUZZ_BUILD_DIR
# selects the build folder (default: build-fuzz in the repository).
# libarchive itself is the system's (not instrumented): the coverage that
# guides the run is that of the command's own code.
set -eu

seconds=${1:-15}
[ $# -gt 0 ] && shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
mkdir -p "$build/corpus_archive" "$root/fuzz/regressions_archive"

library=$(ls "$root"/src/*/*.cpp | grep -v -e platform_win32.cpp -e library_entry.cpp)
command=$(ls "$root"/tools/quorvex/*.cpp | grep -v -e /main.cpp \
  -e archive_source_unavailable.cpp -e _win)
flags="-std=c++20 -O1 -g -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
# shellcheck disable=SC2086
clang++ $flags -fsanitize=fuzzer,address,undefined \
  -DQUORVEX_BUILDING -DQUORVEX_TEST_HOOKS -DQUORVEX_VERSION_TEXT='"fuzz"' -DQUORVEX_CLI_VERSION='"fuzz"' \
  -I"$root/include" -I"$root/src" -I"$root/tools/quorvex" \
  $library $command "$root/fuzz/fuzz_archive.cpp" \
  $(pkg-config --cflags --libs libarchive) -pthread \
  -o "$build/fuzz_archive"

cd "$build"
set +e
# shellcheck disable=SC2086
"$build/fuzz_archive" -max_total_time="$seconds" -print_final_stats=1 \
  -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
  -artifact_prefix="$root/fuzz/regressions_archive/" "$@" \
  "$build/corpus_archive" "$root/fuzz/corpus_archive" >"$build/fuzz_archive.log" 2>&1
status=$?
set -e
tail -n 25 "$build/fuzz_archive.log"
exit $status
