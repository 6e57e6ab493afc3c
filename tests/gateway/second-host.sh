#!/bin/bash
# A second host for the gateway tests: a network namespace joined to the test namespace by a
# veth pair; this side answers as 198.51.100.1, the other host is 198.51.100.2. Started by the
# Wine tests, which cannot wait for a Unix child: each call writes "<status> <output>" to
# <result-file> when done.
# Wine gives the local host name the addresses of the adapters that have a route in the main
# table, so this side keeps its address on lo and its route in a table of its own: the host name
# still resolves to loopback for every other test running meanwhile.
# Usage: second-host.sh <work-dir> <result-file> up | down | tcp <port> [<seconds>] | udp <port> <hex>
# tcp reports "open" when the server kept the connection <seconds> (default 2) without closing it.
set -u
dir=$1 result=$2; shift 2
pidfile=$dir/second-host.pid
here=198.51.100.1 there=198.51.100.2 net=198.51.100.0/24 table=198
py=/usr/bin/python3

finish() { printf '%s %s\n' "$1" "${2:-}" >"$result.tmp"; mv "$result.tmp" "$result"; exit 0; }
# It changes links, addresses and rules: never those of the machine itself.
[ "${KVT_TEST_NETNS:-}" = 1 ] || finish 1 "only inside the tests' private network namespace"
inside() { nsenter -t "$(cat "$pidfile")" -n "$@"; }

case $1 in
up)
  [ -f "$pidfile" ] && finish 0 already
  ip link del kvtgw0 >/dev/null 2>&1
  ip rule del to $net lookup $table >/dev/null 2>&1
  unshare -n sleep 600 </dev/null >/dev/null 2>&1 &
  echo $! >"$pidfile"
  # The link may move only once the child has its own namespace.
  for _ in $(seq 600); do
    [ "$(readlink /proc/"$(cat "$pidfile")"/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.1
  done
  ip link add kvtgw0 type veth peer name kvtgw1 || finish 1 "veth"
  ip link set kvtgw1 netns "$(cat "$pidfile")" || finish 1 "netns"
  ip link set kvtgw0 up && ip addr replace $here/32 dev lo || finish 1 "address here"
  ip route add $net dev kvtgw0 table $table && ip rule add to $net lookup $table || finish 1 "route"
  inside ip addr add $there/24 dev kvtgw1 && inside ip link set kvtgw1 up && inside ip link set lo up ||
    finish 1 "address there"
  for _ in $(seq 600); do ip link show kvtgw0 | grep -q "state UP" && finish 0 up; sleep 0.1; done
  finish 1 "link not up"
  ;;
down)
  [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null
  rm -f "$pidfile"
  ip rule del to $net lookup $table >/dev/null 2>&1
  ip addr del $here/32 dev lo >/dev/null 2>&1
  ip link del kvtgw0 >/dev/null 2>&1
  finish 0 down
  ;;
tcp)
  # Connects from the second host and reports whether the server closed the connection at
  # once ("closed", with the bytes it sent) or kept it ("open").
  out=$(inside $py - "$here" "$2" "${3:-2}" <<'PY'
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
s.settimeout(float(sys.argv[3]))
got = b""
try:
    while True:
        chunk = s.recv(4096)
        if not chunk:
            print("closed", len(got)); break
        got += chunk
except (socket.timeout, TimeoutError):
    print("open", len(got))
except ConnectionResetError:
    print("closed", len(got))
PY
  ) || finish 1 "connect failed"
  finish 0 "$out"
  ;;
udp)
  inside $py -c 'import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.sendto(bytes.fromhex(sys.argv[3]),(sys.argv[1],int(sys.argv[2])))' \
    "$here" "$2" "${3:-}" || finish 1 "send failed"
  finish 0 sent
  ;;
*)
  finish 1 "unknown action $1"
  ;;
esac
