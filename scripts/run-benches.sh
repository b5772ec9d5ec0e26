#!/usr/bin/env bash
# Runs every benchmark: the C++ ones under build/bench and the node ones under bench/*.bench.mjs.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
export TEKO_BUILD_DIR="$build"
cd "$here"
rc=0
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  "$b" || rc=1
done
for b in bench/*.bench.mjs; do
  [ -f "$b" ] || continue
  echo "=== $(basename "$b")"
  node "$b" || rc=1
done
exit $rc
