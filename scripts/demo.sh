#!/usr/bin/env bash
# The main job on this machine: build the Windows deliverables into dist/, show what each exports, then run
# a relay session of the gateway with the box and client simulators in a private network namespace.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"
mkdir -p dist
for f in KVTPort.dll KVTGateway.exe KVTRTP.dll 3916CtrlDLL.dll; do
  src=$(find build/windows/dist -name "$f" 2>/dev/null | head -n 1)
  if [ -z "$src" ]; then echo "--- $f: not built yet"; continue; fi
  cp "$src" dist/
  echo "--- dist/$f"
  x86_64-w64-mingw32-objdump -p "dist/$f" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p'
done

echo
echo "=== a relay session of KVTGateway.exe with the box and client simulators"
scripts/demo-relay.sh build/windows
