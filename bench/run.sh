#!/usr/bin/env bash
# Builds the benchmarks in Release (-O2) in build-bench/ and runs them.
# Images and scratch files go to $QUORVEX_BENCH_DIR (default /tmp); they are
# deleted afterwards.  QUORVEX_BENCH_ENTRIES_ARGS, QUORVEX_BENCH_WRITE_ARGS and
# QUORVEX_BENCH_EXISTING_ARGS pass options to one program each (see the head
# of each source file), for example QUORVEX_BENCH_WRITE_ARGS=--fsync.
set -euo pipefail
exec </dev/null

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QUORVEX_BENCH_BUILD:-$ROOT/build-bench}
WORK=${QUORVEX_BENCH_DIR:-/tmp}
JOBS=${QUORVEX_JOBS:-$(nproc)}

generator=()
if command -v ninja >/dev/null 2>&1 && [[ ! -f $BUILD/CMakeCache.txt ]]; then generator=(-G Ninja); fi
cmake -S "$ROOT" -B "$BUILD" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQUORVEX_BUILD_TESTS=OFF -DQUORVEX_BUILD_TOOLS=OFF -DQUORVEX_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target bench_entries bench_write bench_existing

printf '\n==> machine: %s, nproc %s, %s\n' "$(uname -srm)" "$(nproc)" \
  "$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
printf '==> work folder %s (%s)\n\n' "$WORK" "$(df -hT "$WORK" | awk 'NR==2{print $2", "$5" free"}')"

status=0
printf '==> bench_entries\n'
"$BUILD/bench/bench_entries" --workdir "$WORK" ${QUORVEX_BENCH_ENTRIES_ARGS:-} || status=1
printf '\n==> bench_write\n'
"$BUILD/bench/bench_write" --workdir "$WORK" ${QUORVEX_BENCH_WRITE_ARGS:-} || status=1
printf '\n==> bench_existing\n'
"$BUILD/bench/bench_existing" --workdir "$WORK" ${QUORVEX_BENCH_EXISTING_ARGS:-} || status=1
exit $status
