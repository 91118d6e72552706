#!/usr/bin/env bash
# Instructions per request under callgrind: the repeatable figure of the hot
# path on a loaded machine (wall-clock throughput moves with the load; an
# instruction count does not).
#
#   bash bench/callgrind.sh [BINARY...]
#
# For each binary (default build/tarnwick), the service runs on the map kind
# under valgrind --tool=callgrind twice per route, once answering N1 and once
# N2 requests over one keep-alive connection, one request at a time; the
# figure is the difference of the two totals over N2 - N1, so start-up and
# stop cancel out. Routes: GET /authorize/<name> of one registered user, and
# POST /users/submit with a new name each time. Several binaries are run
# interleaved, route by route (A B A B), as the A/B comparison.
#
# Settings (environment): N1=2000 N2=6000 PORT=18095 ROUTES="authorize submit"
# KEEP=1 keeps the run directory. Traffic goes to 127.0.0.1 only.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
N1=${N1:-2000}
N2=${N2:-6000}
PORT=${PORT:-18095}
ROUTES=${ROUTES:-authorize submit}
command -v valgrind >/dev/null || { echo "missing valgrind: bash scripts/deps.sh bench" >&2; exit 1; }
. "$here/common.sh"
if portTaken "$PORT"; then echo "port $PORT on 127.0.0.1 is taken; set PORT" >&2; exit 1; fi
bins=("$@")
[ ${#bins[@]} -gt 0 ] || bins=("$root/build/tarnwick")
run=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  [ "${KEEP:-}" = 1 ] && echo "kept $run" >&2 || rm -rf "$run"
}
trap cleanup EXIT

# The client: N requests of ROUTE, one at a time on one connection.
cat >"$run/client.py" <<'PY'
import socket, sys
port, route, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port))
def exchange(req):
    s.sendall(req)
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(rest) < length:
        rest += s.recv(65536)
    return head.split(b" ")[1]
def submit(name):
    body = b"username=" + name.encode()
    return exchange(b"POST /users/submit HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
assert submit("benchuser") == b"200"
assert exchange(b"GET /authorize/benchuser HTTP/1.1\r\nHost: t\r\n\r\n") == b"200"
for i in range(n):
    if route == "authorize":
        st = exchange(b"GET /authorize/benchuser HTTP/1.1\r\nHost: t\r\n\r\n")
    else:
        st = submit("u%d" % i)
    if st != b"200":
        sys.exit("answer %s" % st)
PY

# Total instructions of one run of binary $1 answering $3 requests of route $2.
total() {
  local log="$run/cg.log"
  rm -f "$log" "$run"/callgrind.out.*
  valgrind --tool=callgrind --callgrind-out-file="$run/callgrind.out.%p" --log-file="$log" \
    "$1" -port "$PORT" -store map >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
    sleep 0.1
  done
  python3 "$run/client.py" "$PORT" "$2" "$3"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  grep -E 'Collected' "$log" | awk '{print $NF}' | tr -d ,
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-40s %s\n' route binary instructions/request
for route in $ROUTES; do
  for bin in "${bins[@]}"; do
    a=$(total "$bin" "$route" "$N1")
    b=$(total "$bin" "$route" "$N2")
    printf '%-8s %-40s %d\n' "$route" "$bin" $(((b - a) / (N2 - N1)))
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
