#!/usr/bin/env bash
# The main job on this machine: build the Windows deliverables and the stand-ins it runs (nothing else)
# into dist/, show what each deliverable exports, then run, in a private network namespace, a relay
# session of the gateway with the box and client simulators and serial programs on the real driver
# (under icom_rs_ba1 and HRD), and a voice session of the real voice library with the box answering
# RTP (scripts/demo-relay.sh). Every step has its check; exits non-zero if one fails.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" --target KVTPort KVTGateway KVTRTP 3916CtrlDLL \
  porthost porthost_setupapi clientsim debugsink voicesim
mkdir -p dist
for f in KVTPort.dll KVTGateway.exe KVTRTP.dll 3916CtrlDLL.dll; do
  src=$(find build/windows/dist -name "$f" 2>/dev/null | head -n 1)
  if [ -z "$src" ]; then echo "--- $f: not built yet"; continue; fi
  cp "$src" dist/
  echo "--- dist/$f"
  x86_64-w64-mingw32-objdump -p "dist/$f" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p'
done

echo
echo "=== a relay session of KVTGateway.exe with the box and client simulators, then a voice session"
KVT_DEMO_BUILT=1 scripts/demo-relay.sh build/windows
