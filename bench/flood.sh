#!/usr/bin/env bash
# New connections during a pipelining flood, tarnwick (map store) beside
# nginx on the same cores: CLIENTS connections each pipeline DEPTH requests
# (GET /users/register) at once and read every answer, while a probe opens a
# new connection every 5 ms; the figure is the probes' time to their first
# answer (p50, p99, worst), beside the flood's throughput. Rounds alternate,
# tarnwick then nginx.
#
#   cmake -S . -B build -DTARNWICK_BENCH=ON && cmake --build build --target tarnwick tw_loader
#   bash bench/flood.sh
#
# Settings (environment): BUILD=build, CORES=0-3 (CPUs of both servers),
# LOADER_CORES=4-11, LOADER_THREADS=4, CLIENTS=1000, DEPTH=3000, ROUNDS=2,
# TW_PORT=18083, NGINX_PORT=18084, KEEP=1 (keep the run directory). Only
# 127.0.0.1 is used; the script stops exactly the processes it started.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
BUILD=${BUILD:-build}
CORES=${CORES:-0-3}
LOADER_CORES=${LOADER_CORES:-4-11}
LOADER_THREADS=${LOADER_THREADS:-4}
CLIENTS=${CLIENTS:-1000}
DEPTH=${DEPTH:-3000}
ROUNDS=${ROUNDS:-2}
TW_PORT=${TW_PORT:-18083}
NGINX_PORT=${NGINX_PORT:-18084}
. "$here/common.sh"
benchBinaries tarnwick tw_loader
requireTools nginx
requireFreePorts TW_PORT/NGINX_PORT "$TW_PORT" "$NGINX_PORT"
ulimit -n "$(ulimit -Hn)"
benchRunDir tarnwick-flood

startTarnwick "$rundir/tarnwick.log" STORE=map PORT="$TW_PORT"
writeNginxConf
startNginx

echo "servers on CPUs $CORES, loader on $LOADER_CORES: $CLIENTS clients pipelining $DEPTH requests each"
for round in $(seq "$ROUNDS"); do
  for s in tarnwick nginx; do
    port=$TW_PORT; [ $s = nginx ] && port=$NGINX_PORT
    echo "round $round, $s:"
    timeout 300 taskset -c "$LOADER_CORES" "$bindir/tw_loader" flood "$port" "$CLIENTS" "$DEPTH" "$LOADER_THREADS" | sed 's/^/  /'
  done
done
