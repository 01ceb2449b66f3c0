#!/usr/bin/env bash
# The main job on the bundled example: builds quorvex (native), turns
# examples/rootfs into a FAT image, checks it with fsck.fat and lists it with
# mtools.  Installs the few packages it needs when they are missing.
set -euo pipefail
exec </dev/null

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$ROOT/build-demo
IMAGE=${1:-$ROOT/build-demo/example.img}

need=()
for p in cmake g++ ninja-build libcli11-dev mtools dosfstools; do
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" == "install ok installed" ]] || need+=("$p")
done
if [[ ${#need[@]} -gt 0 ]]; then
  echo "demo: installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUORVEX_BUILD_TESTS=OFF -DQUORVEX_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target quorvex_cli >/dev/null

"$BUILD/tools/quorvex" build --label EXAMPLE "$IMAGE" "$ROOT/examples/rootfs"
echo
fsck.fat -n "$IMAGE"
echo
LC_ALL=C.UTF-8 mdir -/ -i "$IMAGE" ::/
