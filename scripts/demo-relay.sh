#!/usr/bin/env bash
# A short relay session of the real KVTGateway.exe on this machine, inside a private network
# namespace (loopback only): the client simulator writes the registry and shows the client
# window, the box simulator echoes on the box port, a serial program (tools/porthost) writes to
# COM3 of the real KVTPort.dll and reads the echo back through the gateway, a simulated driver
# port (plain UDP from Python) asks for its settings and sends serial data on COM4, and the
# client sends one CW message.
# Prints each check with "ok" or "FAILED"; exits non-zero if any failed.
# Usage: scripts/demo-relay.sh [build-dir]   (default build/windows, built if missing)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/windows}
if [ ! -f "$build/dist/KVTGateway.exe" ]; then
  (cd "$root" && cmake --preset windows >/dev/null && cmake --build --preset windows -j "$(nproc)" >/dev/null)
fi
build=$(cd "$build" && pwd)
. "$here/run-lock.sh" "$build/wine" "$0" "$build"
"$here/wine-prefix.sh" "$build/wine"
( . "$here/wine-env.sh" "$build/wine"; wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1 ) || true

exec unshare -n -- bash -s "$here" "$build" <<'SESSION'
set -u
here=$1 build=$2
ip link set lo up
. "$here/wine-env.sh" "$build/wine"
out=$(mktemp -d "$TMPDIR/demo.XXXXXX")
wineserver -p30 >/dev/null 2>&1
wine rundll32.exe user32.dll,GetDesktopWindow >/dev/null 2>&1 </dev/null
tools=$build/tools
box_port=11350
run() { wine "$@" 2>/dev/null </dev/null; }

echo "=== registry written by the client simulator"
run "$tools/clientsim/clientsim.exe" --seconds 0 --text ip=127.0.0.2 --set port=$box_port --set connected=1 \
  --set control=2 --set debugGate=1 --set debug=1 --set DebugCOM0=1 --set newsettings=0 \
  --set com0_port=3 --set com0_mode=4 --set com0_timeout=40 --text com0_terminator=0D0A \
  --set com1_port=4 --set com1_mode=2 --set com2_port=5 --set com2_mode=0
echo "ip=127.0.0.2 port=$box_port connected=1 control=2; COM3 mode 4 on gateway port 0, COM4 mode 2 on port 1, port 2 off"
# porthost's own set-up: the DLL override that lets it host the driver (see the script).
"$here/../tools/porthost/wine-override.sh" "$build/wine" >/dev/null 2>&1

run "$tools/debugsink/debugsink.exe" 9 >"$out/sink.txt" &
/usr/bin/python3 "$here/../tools/boxsim/boxsim.py" 127.0.0.2 $box_port --echo --seconds 9 >"$out/box.txt" &
run "$tools/clientsim/clientsim.exe" --seconds 8 --cw 08010203040506 >"$out/client.txt" &
sleep 1
run "$build/dist/KVTGateway.exe" &
gateway=$!
sleep 1

echo "=== simulated driver port COM4"
python3 - <<'PY' >"$out/driver.txt" 2>&1
import socket, struct
def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(2)
    return s
settings = udp()
settings.sendto(struct.pack("<I", 3), ("127.0.0.1", 11181))
data, _ = settings.recvfrom(2048)
debug, port, mode, timeout = struct.unpack("<iiii", data[:16])
term, control = data[16:28], struct.unpack("<i", data[28:])[0]
print("settings for COM3: %d bytes, Debug=%d Port=%d Mode=%d Timeout=%d Term=%s ControlID=%d"
      % (len(data), debug, port, mode, timeout, term.hex(), control))
print("check settings", "ok" if (len(data), port, mode, timeout, term[:2], control) == (32, 3, 4, 40, b"\r\n", 2) else "FAILED")
for com, gateway_port, text in ((4, 11186, b"IF;\r"),):
    link = udp()
    link.sendto(b"\x00" + text, ("127.0.0.1", gateway_port))
    try:
        back, sender = link.recvfrom(2048)
        print("COM%d sent %r, box echo came back as kind %d: %r" % (com, text, back[0], back[1:]))
        print("check relay COM%d" % com, "ok" if back[1:] == text else "FAILED")
    except socket.timeout:
        print("check relay COM%d FAILED (nothing came back)" % com)
PY
cat "$out/driver.txt"
echo "=== serial program on COM3 of KVTPort.dll (Mode 4: the echo is framed up to ';')"
run "$tools/porthost/porthost.exe" COM3 46413B --opens 2 | tr -d '\r' >"$out/porthost.txt"
echo "exit code ${PIPESTATUS[0]}" >>"$out/porthost.txt"
cat "$out/porthost.txt"
sleep 4
kill $gateway 2>/dev/null
wait 2>/dev/null

echo "=== box simulator"; cat "$out/box.txt"
echo "=== client simulator"; cat "$out/client.txt"
echo "=== debug sink (debug lines and TCP log stream)"; cat "$out/sink.txt"

echo "=== checks"
fail=0
check() { if grep -q -- "$2" "$3"; then echo "ok     $1"; else echo "FAILED $1"; fail=1; fi; }
check "settings answer of 32 bytes for COM3" "check settings ok" "$out/driver.txt"
check "COM3 data from KVTPort.dll reached the box as kind 0, from the box port" "got kind 0, 4 bytes: 00 46 41 3B from 127.0.0.1:$box_port" "$out/box.txt"
check "COM4 data reached the box as kind 3, from the box port" "got kind 3, 5 bytes: 03 49 46 3B 0D from 127.0.0.1:$box_port" "$out/box.txt"
check "serial program read the echo back from COM3" "open 1: read 3 bytes: 46 41 3B" "$out/porthost.txt"
check "serial program read it again after closing and reopening COM3" "open 2: read 3 bytes: 46 41 3B" "$out/porthost.txt"
check "porthost closed the port, removed the device, unloaded the driver" "^exit code 0$" "$out/porthost.txt"
check "box echo reached the COM4 driver port" "check relay COM4 ok" "$out/driver.txt"
check "client window got the port states" "COMSTATE port 2 closed" "$out/client.txt"
check "client window got the version" "VERSION 0x100 6" "$out/client.txt"
check "CW message reached the box" "got kind 8, 7 bytes: 08 01 02 03 04 05 06 from 127.0.0.1:$box_port" "$out/box.txt"
check "CW acknowledgement reached the client" "CW acknowledgement, 7 bytes: 08 01 02 03 04 05 06" "$out/client.txt"
check "TCP log stream carried the settings answer" "KVTGateway Sending setting\[0\]" "$out/sink.txt"
wineserver -k >/dev/null 2>&1
rm -rf "$out"
[ $fail -eq 0 ] && echo "RELAY DEMO PASSED" || echo "RELAY DEMO FAILED"
exit $fail
SESSION
