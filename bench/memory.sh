#!/usr/bin/env bash
# Memory benchmark of tarnwick on the map store (or STORE=cache):
#   1. resident memory (VmRSS) of a fresh process, idle;
#   2. the same process holding CONNECTIONS idle keep-alive connections
#      (each has served one request): bytes per connection;
#   3. a second fresh process after USERS users were registered and
#      authorized once each: bytes per user, and beyond the bytes of the
#      namespaces, keys and values the store keeps for them.
#
#   cmake -S . -B build -DTARNWICK_BENCH=ON && cmake --build build --target tarnwick tw_loader
#   bash bench/memory.sh
#
# Settings (environment): BUILD=build, CORES=0-3 (CPUs of the service),
# LOADER_CORES=4-11, CONNECTIONS=10000, USERS=1000000, PORT=18082,
# STORE=map (or cache: its snapshot goes to the run directory, removed at
# the end), KEEP=1 (keep the run directory). Only 127.0.0.1 is used; the
# script stops exactly the processes it started.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
BUILD=${BUILD:-build}
CORES=${CORES:-0-3}
LOADER_CORES=${LOADER_CORES:-4-11}
CONNECTIONS=${CONNECTIONS:-10000}
USERS=${USERS:-1000000}
PORT=${PORT:-18082}
STORE=${STORE:-map}
case $STORE in
  map | cache) ;;
  *) echo "STORE is map or cache" >&2; exit 1 ;;
esac
. "$here/common.sh"
benchBinaries tarnwick tw_loader
loader=$bindir/tw_loader
requireFreePorts PORT "$PORT"
# The connection holder needs a descriptor per connection.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((CONNECTIONS + 100)) ]; then
  echo "open-file limit $(ulimit -n) is too low for $CONNECTIONS connections" >&2
  exit 1
fi

benchRunDir tarnwick-memory

rss() { awk '/^VmRSS/ { print $2 * 1024 }' "/proc/$1/status"; }

startService() {
  # A fresh table each time: the cache's snapshot of a former run is removed.
  local addr=()
  [ "$STORE" != cache ] || { rm -f "$rundir/users.snap"; addr=(STOREADDR="$rundir/users.snap"); }
  startTarnwick "$rundir/tarnwick.log" STORE="$STORE" PORT="$PORT" "${addr[@]}"
  svc=$svcPid
  waitPort "$PORT"
}

# 1 and 2: idle, then holding connections.
startService
sleep 0.5
idle=$(rss "$svc")
fifo=$rundir/hold
mkfifo "$fifo"
"$loader" hold "$PORT" "$CONNECTIONS" <"$fifo" >"$fifo.out" &
holder=$!
pids+=("$holder")
exec 4>"$fifo"  # keeps the holder's standard input open
for i in $(seq 600); do
  grep -q '^held' "$fifo.out" 2>/dev/null && break
  kill -0 "$holder" 2>/dev/null || { echo "the connection holder failed" >&2; exit 1; }
  sleep 0.1
done
grep -q '^held' "$fifo.out" || { echo "connections not held in time" >&2; exit 1; }
sleep 0.5
held=$(rss "$svc")
exec 4>&-
wait "$holder" || true
rm -f "$fifo.out"
stopTarnwick

# 3: registrations in a fresh process.
startService
sleep 0.5
before=$(rss "$svc")
start=$(date +%s.%N)
out=$(taskset -c "$LOADER_CORES" "$loader" register "$PORT" "$USERS" "m$RANDOM$RANDOM-" 8)
secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
sleep 0.5
after=$(rss "$svc")
kv=$(awk '/^kvbytes/ { print $2 }' <<<"$out")
bad=$(awk '/^bad/ { print $2 }' <<<"$out")
stopTarnwick

awk -v idle="$idle" -v held="$held" -v c="$CONNECTIONS" -v before="$before" -v after="$after" \
  -v u="$USERS" -v kv="$kv" -v bad="$bad" -v secs="$secs" -v store="$STORE" 'BEGIN {
  printf "store: %s\n", store
  printf "idle resident memory:             %.1f MiB\n", idle / 1048576
  printf "with %d idle connections:      %.1f MiB, %.0f bytes per connection\n", c, held / 1048576, (held - idle) / c
  printf "after %d users (2 requests each, %.1f s, %s not 200): %.1f MiB\n", u, secs, bad, after / 1048576
  printf "  per user: %.0f bytes, of which key/value bytes %.0f, the rest %.0f\n", (after - before) / u, kv / u, (after - before - kv) / u
}'
