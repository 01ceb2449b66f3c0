#!/usr/bin/env bash
# The test command: installs what is missing, builds the Windows target
# (quorvex.dll and the Windows programs, in build-win/) and the native target
# (in build/), and runs the whole test suite with CTest, the Wine test of the
# DLL among it, every warning an error (after checking that no include of
# src/ runs upward and the style checks of scripts/check_style.sh); then the same suite once more under ASan/LSan/UBSan (in
# build-asan/), the concurrency test under ThreadSanitizer (in build-tsan/),
# and a bounded libFuzzer run (in build-fuzz/).  Exits non-zero on the first
# failure.
#
# Environment:
#   QUORVEX_JOBS=N            parallel build and test jobs (default: nproc)
#   QUORVEX_SKIP_SETUP=1      do not run scripts/setup.sh
#   QUORVEX_SKIP_SANITIZE=1   skip the sanitizer pass
#   QUORVEX_SKIP_TSAN=1       skip the ThreadSanitizer run of the concurrency test
#   QUORVEX_FUZZ_SECONDS=N    length of the bounded fuzz run (default 60; 0 skips it,
#                             and the other fuzz runs with it)
#   QUORVEX_FUZZ_ARCHIVE_SECONDS=N  length of the archive fuzz run (default 15)
#   QUORVEX_SKIP_SYSTEM_INSTALL=1  skip the test that installs the .deb with apt
#                             (it runs only as root, and removes the package again)
#   QUORVEX_EXISTING_FUZZ_SECONDS=N  length of the existing-image fuzz run (default 25)
set -euo pipefail
exec </dev/null

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=${QUORVEX_JOBS:-$(nproc)}
WIN_DIR=$ROOT/build-win
NATIVE_DIR=$ROOT/build
ASAN_DIR=$ROOT/build-asan
TSAN_DIR=$ROOT/build-tsan

step() { printf '\n==> %s\n' "$*"; }

if [[ ${QUORVEX_SKIP_SETUP:-0} != 1 ]]; then
  step "setup"
  bash "$ROOT/scripts/setup.sh"
fi

# ---- Include graph -------------------------------------------------------------
step "include graph of src/"
python3 "$ROOT/scripts/check_layers.py" "$ROOT/src"

step "style: clang-format and clang-tidy"
bash "$ROOT/scripts/check_style.sh" "$JOBS"

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

configure() {  # configure DIR ARGS...: a folder made by another generator is made anew
  local dir=$1; shift
  if [[ -f $dir/CMakeCache.txt ]] && [[ ${#generator[@]} -gt 0 ]] &&
     ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S "$ROOT" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

# ---- Windows target --------------------------------------------------------------
step "Windows build in $WIN_DIR"
configure "$WIN_DIR" \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" \
  -DQUORVEX_BUILD_BENCH=OFF -DQUORVEX_WERROR=ON
cmake --build "$WIN_DIR" -j "$JOBS"

# Wine, for the tests that run the Windows programs: its own prefix inside the
# Windows build, no display, no debug output, no Mono or Gecko installers.
export WINEPREFIX=$WIN_DIR/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Stop this prefix's wineserver on the way out rather than leave it lingering.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  step "Wine prefix in $WINEPREFIX"
  WINEARCH=win32 wineboot -i
  wineserver -w
fi

# ---- Native target and the test suite -------------------------------------------
step "native build in $NATIVE_DIR"
configure "$NATIVE_DIR" -DQUORVEX_WIN_BUILD_DIR="$WIN_DIR" -DQUORVEX_WERROR=ON
cmake --build "$NATIVE_DIR" -j "$JOBS"

step "tests"
ctest --test-dir "$NATIVE_DIR" --output-on-failure -j "$JOBS"

# ---- Sanitizer pass ---------------------------------------------------------------
# The native suite again with ASan, LSan and UBSan.  The Windows tests are not
# repeated: they exercise the DLL, which this build does not make.
if [[ ${QUORVEX_SKIP_SANITIZE:-0} != 1 ]]; then
  step "sanitizer build in $ASAN_DIR"
  configure "$ASAN_DIR" -DQUORVEX_SANITIZE=ON -DQUORVEX_BUILD_BENCH=OFF
  cmake --build "$ASAN_DIR" -j "$JOBS"
  step "tests under the sanitizers"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir "$ASAN_DIR" --output-on-failure -j "$JOBS"
fi

# ---- Thread sanitizer ------------------------------------------------------------
# Only the concurrency test (eight threads, each building its own volume
# through the shipped library) and what it links, built with TSan.
if [[ ${QUORVEX_SKIP_TSAN:-0} != 1 ]]; then
  step "thread sanitizer build in $TSAN_DIR (the concurrency test)"
  configure "$TSAN_DIR" -DQUORVEX_TSAN=ON -DQUORVEX_BUILD_BENCH=OFF -DQUORVEX_BUILD_TOOLS=OFF
  cmake --build "$TSAN_DIR" -j "$JOBS" --target quorvex_concurrency_tests
  step "concurrency test under ThreadSanitizer"
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    ctest --test-dir "$TSAN_DIR" -R '^Concurrency\.' --output-on-failure --no-tests=error
fi

# ---- Bounded fuzz run ---------------------------------------------------------------
FUZZ_SECONDS=${QUORVEX_FUZZ_SECONDS:-60}
if [[ $FUZZ_SECONDS != 0 ]]; then
  step "fuzzing for $FUZZ_SECONDS s"
  FUZZ_BUILD_DIR=$ROOT/build-fuzz bash "$ROOT/fuzz/run.sh" "$FUZZ_SECONDS"
fi
# The command's archive source, which reads archives from anywhere.
ARCHIVE_FUZZ_SECONDS=${QUORVEX_FUZZ_ARCHIVE_SECONDS:-15}
if [[ $FUZZ_SECONDS != 0 && $ARCHIVE_FUZZ_SECONDS != 0 ]]; then
  step "fuzzing the archive source for $ARCHIVE_FUZZ_SECONDS s"
  FUZZ_BUILD_DIR=$ROOT/build-fuzz sh "$ROOT/fuzz/run_archive.sh" "$ARCHIVE_FUZZ_SECONDS"
fi
# Existing images opened without formatting: a shorter bounded run of its own.
EXISTING_FUZZ_SECONDS=${QUORVEX_EXISTING_FUZZ_SECONDS:-25}
if [[ $FUZZ_SECONDS != 0 && $EXISTING_FUZZ_SECONDS != 0 ]]; then
  step "fuzzing existing images for $EXISTING_FUZZ_SECONDS s"
  FUZZ_TARGET=fuzz_existing FUZZ_BUILD_DIR=$ROOT/build-fuzz bash "$ROOT/fuzz/run.sh" "$EXISTING_FUZZ_SECONDS"
fi

step "all tests passed"
