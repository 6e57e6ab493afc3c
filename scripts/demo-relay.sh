#!/usr/bin/env bash
# A short relay session of the real KVTGateway.exe on this machine, inside a private network
# namespace (loopback only): the client simulator writes the registry and shows the client
# window, the box simulator echoes on the box port, a serial program (tools/porthost) writes to
# COM3 of the real KVTPort.dll and reads the echo back through the gateway, a simulated driver
# port (plain UDP from Python) asks for its settings and sends serial data on COM4, and the
# client sends one CW message; then the same serial program under the HRD family, whose reads wait
# for their time-out. Then a voice session of the real KVTRTP.dll (tools/voicesim) with the box
# simulator answering RTP (tools/boxsim/rtpbox.py) on an address of its own: audio from a file
# reaches the box as A-law and the box's audio is played into a file.
# Prints each check with "ok" or "FAILED"; exits non-zero if any failed. Stops everything it started.
# Usage: scripts/demo-relay.sh [build-dir]   (default build/windows; builds what it runs)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/windows}
# Only what the session runs.
if [ "${KVT_DEMO_BUILT:-}" != 1 ]; then
  (cd "$root" && cmake --preset windows >/dev/null &&
    cmake --build --preset windows -j "$(nproc)" --target KVTPort KVTGateway KVTRTP porthost porthost_setupapi \
      clientsim debugsink voicesim >/dev/null)
fi
build=$(cd "$build" && pwd)
. "$here/run-lock.sh" "$build/wine" "$0" "$build"
"$here/wine-prefix.sh" "$build/wine"
( . "$here/wine-env.sh" "$build/wine"; wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1 ) || true

exec unshare -n -- bash -s "$here" "$build" <<'SESSION'
set -u
here=$1 build=$2
export KVT_TEST_NETNS=1   # the voice box's relay makes its namespace only inside this one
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

run "$tools/debugsink/debugsink.exe" 20 >"$out/sink.txt" &
sink=$!
/usr/bin/python3 "$here/../tools/boxsim/boxsim.py" 127.0.0.2 $box_port --echo --seconds 20 >"$out/box.txt" &
box=$!
run "$build/dist/KVTGateway.exe" &
gateway=$!
# The client's CW message goes out a second after the client starts: the gateway's CW socket must
# be bound by then. The gateway tells the client window the port states and the version at each
# settings load: the client asks for one ("newsettings") once its window is up.
for i in $(seq 200); do ss -Huln 'sport = :11179' | grep -q . && break; sleep 0.1; done
run "$tools/clientsim/clientsim.exe" --seconds 8 --cw 08010203040506 >"$out/client.txt" &
client=$!
for i in $(seq 100); do grep -q "window .* up" "$out/client.txt" && break; sleep 0.1; done
run "$tools/clientsim/clientsim.exe" --seconds 0 --set newsettings=1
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
echo "=== the same serial program under HRD (\"control\" 0): its reads wait up to their time-out of 300 ms"
run "$tools/clientsim/clientsim.exe" --seconds 0 --set control=0
run "$tools/porthost/porthost.exe" COM3 46413B --opens 2 --read-timeout-ms 300 | tr -d '\r' >"$out/hrd.txt"
echo "exit code ${PIPESTATUS[0]}" >>"$out/hrd.txt"
cat "$out/hrd.txt"
sleep 2
kill $gateway $sink $box $client 2>/dev/null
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
check "HRD: the serial program read the echo back from COM3" "open 1: read 3 bytes: 46 41 3B" "$out/hrd.txt"
check "HRD: its read on the empty port waited for the time-out" "open 1: the port holds no more data: a read timed out (status 0x10000102)" "$out/hrd.txt"
check "HRD: the same after closing and reopening COM3" "open 2: read 3 bytes: 46 41 3B" "$out/hrd.txt"
check "HRD: porthost closed the port, removed the device, unloaded the driver" "^exit code 0$" "$out/hrd.txt"

echo
echo "=== voice session: KVTRTP.dll (voicesim) <-> box simulator answering RTP (rtpbox) at 198.51.100.2:5004"
sound=$build/wine/sound
# The microphone: 10 s of a 400 Hz tone whose samples all code to A-law other than silence's.
python3 - "$sound/capture.raw" "$out/say.raw" <<'PY'
import math, struct, sys
def tone(hz, seconds, amplitude):
    out = []
    for i in range(int(8000 * seconds)):
        s = int(amplitude * math.sin(2 * math.pi * hz * i / 8000))
        out.append(s if abs(s) >= 64 else (64 if s >= 0 else -64))
    return struct.pack("<%dh" % len(out), *out)
open(sys.argv[1], "wb").write(tone(400, 10, 6000))   # what the microphone hears
open(sys.argv[2], "wb").write(tone(1000, 10, 9000))  # what the box says
PY
: >"$sound/play.raw"
python3 "$here/../tools/boxsim/rtpbox.py" "$here/../tests/voice/box_relay.py" "$out/say.raw" "$out/heard.alaw" \
  --seconds 7 >"$out/rtpbox.txt" 2>&1 &
rtpbox=$!
for i in $(seq 100); do grep -q "rtpbox: box at" "$out/rtpbox.txt" && break; sleep 0.1; done
run "$tools/voicesim/voicesim.exe" 198.51.100.2 --seconds 3 | tr -d '\r' >"$out/voicesim.txt"
echo "exit code ${PIPESTATUS[0]}" >>"$out/voicesim.txt"
wait $rtpbox
grep -v "^voicesim: log" "$out/voicesim.txt" | grep -E "^(voicesim|exit code)"
echo "(and $(grep -c '^voicesim: log' "$out/voicesim.txt") log lines of the library, among them:)"
grep -E "^voicesim: log \[RTP\] (IP=|Start Playback|Stop Playback|WaveIn::StopCapture)" "$out/voicesim.txt" || true
cat "$out/rtpbox.txt"
python3 - "$sound/capture.raw" "$out/heard.alaw" "$out/say.raw" "$sound/play.raw" \
  "$here/../tools/boxsim/rtpbox.py" "$out/voicesim.txt" >"$out/voice.txt" <<'PY'
import importlib.util, struct, sys
def samples(path):
    raw = open(path, "rb").read()
    return struct.unpack("<%dh" % (len(raw) // 2), raw[:len(raw) // 2 * 2])
def alaw_to_linear(a):
    a ^= 0x55
    t, seg = (a & 0x0F) << 4, (a & 0x70) >> 4
    t += 8 if seg == 0 else 0x108
    if seg > 1:
        t <<= seg - 1
    return t if a & 0x80 else -t
mic, heard = samples(sys.argv[1]), open(sys.argv[2], "rb").read()
# The capture device gives silence when it runs dry: A-law 0xD5 and 0x55 are silence's codes.
sound = [alaw_to_linear(b) for b in heard if b not in (0xD5, 0x55)]
matches = len(sound) >= 8000 and all(abs(d - s) <= max(16, abs(s) // 16) for d, s in zip(sound, mic))
print("box heard %d samples of the microphone's tone as A-law (%.1f s)" % (len(sound), len(sound) / 8000))
print("check mic", "ok" if matches else "FAILED")
say, played = samples(sys.argv[3]), [s for s in samples(sys.argv[4]) if s != 0]
found = importlib.util.spec_from_file_location("rtpbox", sys.argv[5])  # the box's own encoder
box = importlib.util.module_from_spec(found)
found.loader.exec_module(box)
sent = [alaw_to_linear(box.alaw(s)) for s in say[:len(played)]]
print("played file holds %d samples of the box's tone (%.1f s)" % (len(played), len(played) / 8000))
print("check speaker", "ok" if len(played) >= 8000 and played == sent else "FAILED")
# A tone of amplitude A has the mean square A*A/2: the library's level is 1 - 20*log10(A*A/2)/100.
import math, re
expected = [1 - 20 * math.log10(a * a / 2) / 100 for a in (6000, 9000)]
levels = re.findall(r"levels: microphone (\S+), speaker (\S+)", open(sys.argv[6]).read())
got = [float(x) for x in levels[-1]] if levels else []
print("levels at the end: microphone %s, speaker %s; for the two tones: %.3f and %.3f"
      % ((tuple(got) or ("none", "none")) + tuple(expected)))
print("check levels", "ok" if got and all(abs(g - e) < 0.01 for g, e in zip(got, expected)) else "FAILED")
PY
cat "$out/voice.txt"
check "voice: the session opened, got the box's audio and closed (voicesim)" "^exit code 0$" "$out/voicesim.txt"
check "voice: session states reported: OPENED" "status 1 OPENED" "$out/voicesim.txt"
check "voice: session states reported: RX_ALIVE" "status 6 RX_ALIVE" "$out/voicesim.txt"
check "voice: microphone and speaker levels are those of the two tones" "check levels ok" "$out/voice.txt"
check "voice: microphone audio from the file reached the box as A-law RTP" "check mic ok" "$out/voice.txt"
check "voice: RTP from the library: version 2, payload type 100, sequence from 1" "version 2, payload type 100, first sequence 1" "$out/rtpbox.txt"
check "voice: the box's A-law audio was played into the file, sample for sample" "check speaker ok" "$out/voice.txt"
wineserver -k >/dev/null 2>&1
rm -f "$sound/capture.raw"
rm -rf "$out"
[ $fail -eq 0 ] && echo "DEMO PASSED" || echo "DEMO FAILED"
exit $fail
SESSION
