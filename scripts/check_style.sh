#!/usr/bin/env bash
# The style checks scripts/test.sh runs: clang-format (.clang-format) on the
# files listed in scripts/style_files.txt, which are written in the style (a
# new file joins the list), and clang-tidy (.clang-tidy: bugprone checks and
# the function-complexity limit) on every source of the library.  Bounded:
# clang-tidy needs only a compile database, no build, and runs in parallel.
#   check_style.sh [JOBS]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${1:-4}
cd "$ROOT"

status=0
echo "clang-format: $(grep -cv '^#' scripts/style_files.txt) files"
while read -r f; do
  [[ -z $f || $f == \#* ]] && continue
  if ! clang-format --dry-run --Werror "$f" 2>/dev/null; then
    echo "  $f is not in the project's style; clang-format --dry-run $f shows where" >&2
    status=1
  fi
done <scripts/style_files.txt

# A compile database of the library alone (configure only, nothing built).
db=$ROOT/build-tidy
cmake -S "$ROOT" -B "$db" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DQUORVEX_BUILD_TESTS=OFF \
  -DQUORVEX_BUILD_TOOLS=OFF -DQUORVEX_BUILD_BENCH=OFF >/dev/null
echo "clang-tidy: the library's sources"
if ! timeout 600 run-clang-tidy -p "$db" -j "$JOBS" -quiet "$ROOT/src/" >"$db/tidy.log" 2>&1; then
  grep -E 'warning:|error:' "$db/tidy.log" | sort -u >&2 || cat "$db/tidy.log" >&2
  status=1
fi
exit $status
