#!/usr/bin/env bash
# What the cache kind's timed snapshot costs the requests beside it: the
# service on the cache kind, started on a snapshot of USERS registered and
# authorized users, serves GET /authorize/user0 and POST /users/submit (new
# names, so the table grows) under wrk, once without a timed snapshot and
# once with TARNWICK_CACHE_SNAPSHOT_INTERVAL=INTERVAL, alternating ROUNDS
# times (A B A B). With 1,000,000 users a write takes about half a second,
# so at INTERVAL=1s about a third of every run has a write going on.
#
#   cmake -S . -B build -DTARNWICK_BENCH=ON && cmake --build build --target tarnwick tw_snapshot_bench
#   bash bench/snapshot_http.sh
#
# Settings (environment): BUILD=build, CORES=0-3 (the service), WRK_CORES=4-7,
# WRK_THREADS=4, USERS=1000000, INTERVAL=1s, DURATION=10s, ROUNDS=2,
# CONNS=64, TW_PORT=18092, KEEP=1 (keep the run directory). Only 127.0.0.1
# is used; the script stops exactly the processes it started.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
BUILD=${BUILD:-build}
CORES=${CORES:-0-3}
WRK_CORES=${WRK_CORES:-4-7}
WRK_THREADS=${WRK_THREADS:-4}
USERS=${USERS:-1000000}
INTERVAL=${INTERVAL:-1s}
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-2}
CONNS=${CONNS:-64}
TW_PORT=${TW_PORT:-18092}
. "$here/common.sh"
benchBinaries tarnwick tw_snapshot_bench
requireTools wrk
requireFreePorts TW_PORT "$TW_PORT"
benchRunDir tarnwick-snapshot

echo "machine: $(nproc) CPUs; load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"$bindir/tw_snapshot_bench" "$rundir" "$USERS" 1 keep >&2

runBase=$RANDOM$RANDOM
run=0
results="$rundir/results.txt"
: >"$results"
for round in $(seq "$ROUNDS"); do
  for mode in off on; do
    cp "$rundir/bench.snap" "$rundir/users.snap"
    interval=""
    [ "$mode" = on ] && interval=$INTERVAL
    startTarnwick "$rundir/tarnwick.log" STORE=cache STOREADDR="$rundir/users.snap" PORT="$TW_PORT" \
      TARNWICK_CACHE_SNAPSHOT_INTERVAL="$interval"
    waitPort "$TW_PORT" 1200
    wrkRoute "http://127.0.0.1:$TW_PORT/authorize/user0" authorize "$CONNS" 1s w >/dev/null
    for route in authorize submit; do
      path=/authorize/user0
      [ "$route" = submit ] && path=/users/submit
      run=$((run + 1))
      line=$(wrkRoute "http://127.0.0.1:$TW_PORT$path" "$route" "$CONNS" "$DURATION" "r$runBase-$run")
      echo "$route $mode $line" >>"$results"
      echo "  $route round $round snapshot $mode: ${line#RESULT }" >&2
    done
    stopTarnwick
  done
done

python3 - "$results" "$INTERVAL" "$USERS" <<'PY'
import sys, collections
res = collections.defaultdict(list)
for line in open(sys.argv[1]):
    route, mode, _, rps, p50, p99, bad, err = line.split()
    res[(route, mode)].append((float(rps), float(p99) / 1000, int(bad) + int(err)))
print(f"{sys.argv[3]} users, timed snapshot every {sys.argv[2]} (on) or none (off)")
print(f"{'route':10} | {'off rps':>9} {'off p99':>9} | {'on rps':>9} {'on p99':>9} | ratio | bad")
for route in ("authorize", "submit"):
    off, on = res[(route, "off")], res[(route, "on")]
    mean = lambda xs, i: sum(x[i] for x in xs) / len(xs)
    print(f"{route:10} | {mean(off,0):9.0f} {mean(off,1):7.2f}ms | {mean(on,0):9.0f} {mean(on,1):7.2f}ms | "
          f"{mean(on,0)/mean(off,0):5.2f} | {sum(x[2] for x in off + on)}")
PY
