#!/usr/bin/env bash
# Instructions per request, tarnwick (map store, GET /authorize/<name>)
# beside nginx (bench/nginx.conf.in, one worker, no master), each under
# valgrind's callgrind: counting runs only while wrk sends, and the count is
# divided by the requests wrk saw answered. callgrind's counts are
# instructions, the same from run to run on a loaded machine, unlike times.
# The profiles stay in OUT (callgrind_annotate reads them).
#
#   bash bench/callgrind.sh
#
# Settings (environment): BUILD=build, CORES=0-3 (valgrind runs one thread
# at a time), WRK_CORES=4-11, CONNS=64, DURATION=10s, TW_PORT=18110,
# NGINX_PORT=18111, TW_ENV (extra NAME=value settings for tarnwick),
# OUT=callgrind-out (the profiles: tarnwick.out, nginx.out). Only
# 127.0.0.1 is used; the script stops exactly the processes it started.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
BUILD=${BUILD:-build}
CORES=${CORES:-0-3}
WRK_CORES=${WRK_CORES:-4-11}
WRK_THREADS=2
CONNS=${CONNS:-64}
DURATION=${DURATION:-10s}
TW_PORT=${TW_PORT:-18110}
NGINX_PORT=${NGINX_PORT:-18111}
TW_ENV=${TW_ENV:-}
OUT=${OUT:-callgrind-out}

. "$here/common.sh"
benchBinaries tarnwick
requireTools wrk nginx taskset curl valgrind callgrind_control
requireFreePorts TW_PORT/NGINX_PORT "$TW_PORT" "$NGINX_PORT"
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
benchRunDir tarnwick-callgrind

vg=(valgrind --tool=callgrind --instr-atstart=no)
# Counts pid's instructions during one wrk run against url; prints a row.
count() {  # name pid url
  local wout="$rundir/wrk.$1"
  taskset -c "$WRK_CORES" wrk -t"$WRK_THREADS" -c"$CONNS" -d2s "$3" >/dev/null  # warm-up
  callgrind_control -i on "$2" >/dev/null 2>&1
  taskset -c "$WRK_CORES" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" "$3" >"$wout"
  callgrind_control -i off "$2" >/dev/null 2>&1
  callgrind_control -d "$2" >/dev/null 2>&1
  local reqs ir
  reqs=$(awk '/requests in/ { print $1 }' "$wout")
  ir=$(cat "$rundir"/callgrind.$1.* | awk '/^summary:|^totals:/ { s += $2 } END { print s }')
  awk -v n="$1" -v r="$reqs" -v ir="$ir" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN { printf "| %s | %d | %d | %.0f | %s |\n", n, r, ir, ir / r, load }'
  cat "$rundir"/callgrind.$1.* >"$OUT/$1.out"
}

env -u STORE -u STOREADDR STORE=map PORT="$TW_PORT" $TW_ENV taskset -c "$CORES" \
  "${vg[@]}" --callgrind-out-file="$rundir/callgrind.tarnwick.%p" "$bindir/tarnwick" 2>>"$rundir/tarnwick.log" &
twPid=$!
pids+=("$twPid")
writeNginxConf -e 's|^worker_processes .*|worker_processes 1;|' -e 's|^master_process on;|master_process off;|'
taskset -c "$CORES" "${vg[@]}" --callgrind-out-file="$rundir/callgrind.nginx.%p" \
  nginx -p "$rundir" -e "$rundir/nginx-error.log" -c "$rundir/nginx.conf" 2>>"$rundir/nginx-vg.log" &
ngPid=$!
pids+=("$ngPid")
waitPort "$TW_PORT" 400
waitPort "$NGINX_PORT" 400
curl -sf -o /dev/null -d "username=benchuser" "http://127.0.0.1:$TW_PORT/users/submit"

echo "| server | requests | instructions | per request | load |"
echo "|---|---|---|---|---|"
count tarnwick "$twPid" "http://127.0.0.1:$TW_PORT/authorize/benchuser"
count nginx "$ngPid" "http://127.0.0.1:$NGINX_PORT/authorize/benchuser"
