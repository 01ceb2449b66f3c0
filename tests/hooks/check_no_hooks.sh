#!/usr/bin/env bash
# Fails when a shipped library holds any of the test hooks.
#   check_no_hooks.sh LIBQUORVEX.so
#   check_no_hooks.sh --win-files WIN_FILES.txt   (the DLL named by its dll= line)
set -euo pipefail
pattern='seam|hook|observer|alloc_count|xfer_count'

if [[ $1 == --win-files ]]; then
  lib=$(sed -n 's/^dll=//p' "$2")
  tables=("$(i686-w64-mingw32-objdump -p "$lib")" "$(i686-w64-mingw32-nm -C "$lib")")
else
  lib=$1
  tables=("$(nm -D -C "$lib")" "$(nm -C "$lib")")
fi

[[ -n ${tables[1]} ]] || { echo "no symbol table in $lib: cannot check it" >&2; exit 1; }
found=0
for t in "${tables[@]}"; do
  if grep -iE "$pattern" <<<"$t"; then found=1; fi
done
if [[ $found != 0 ]]; then
  echo "$lib holds test hooks (above)" >&2
  exit 1
fi
# The library's own exports are there, so the tables really were read.
grep -q GetInterface <<<"${tables[0]}" || { echo "GetInterface missing from $lib" >&2; exit 1; }
echo "$lib: no test hook"
