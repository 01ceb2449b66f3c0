#!/usr/bin/env bash
# The command's twin of the golden test: a few reproducible builds of the
# example tree, with and without a partition table, whose image digests must
# match cli_digests.txt.  With QUORVEX_GOLDEN_UPDATE=1 the file is rewritten.
#   cli_digests.sh QUORVEX EXAMPLE_TREE DIGESTS SCRATCH
set -euo pipefail
quorvex=$1 tree=$2 digests=$3 scratch=$4
mkdir -p "$scratch"
work=$(mktemp -d "$scratch/golden-cli.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TZ=UTC
unset SOURCE_DATE_EPOCH MTOOLSRC

# name|options
builds=(
  "auto|"
  "fat32_600m|--size 600M --label GOLD32"
  "mbr_auto|--mbr"
  "mbr_64m|--mbr --size 64M --cluster-size 4096 --label GOLDEN"
)

status=0
lines=()
for b in "${builds[@]}"; do
  name=${b%%|*}
  read -r -a opts <<<"${b#*|}"
  img=$work/$name.img
  "$quorvex" build --timestamp 1700000000 "${opts[@]}" "$img" "$tree" >/dev/null
  # Readers judge each image before its digest counts.
  if [[ $name == mbr_* ]]; then
    sfdisk -d "$img" >/dev/null
    start=$(sfdisk -d "$img" | sed -n 's/.*start= *\([0-9]*\),.*/\1/p' | head -n1)
    dd if="$img" of="$work/vol" bs=512 skip="$start" status=none
    fsck.fat -n "$work/vol" >/dev/null
  else
    fsck.fat -n "$img" >/dev/null
  fi
  digest=$(sha256sum "$img" | cut -c1-64)
  lines+=("$name image $digest")
  want=$(awk -v n="$name" '$1 == n && $2 == "image" { print $3 }' "$digests" 2>/dev/null || true)
  if [[ ${QUORVEX_GOLDEN_UPDATE:-} == "" && $digest != "$want" ]]; then
    echo "image of '$name' (${b#*|}) changed: $digest, committed ${want:-none}" >&2
    status=1
  fi
done
if [[ ${QUORVEX_GOLDEN_UPDATE:-} != "" ]]; then
  printf '%s\n' "${lines[@]}" >"$digests"
fi
exit $status
