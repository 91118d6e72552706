#!/usr/bin/env bash
# What the operating settings cost under a saturating load: four tarnwick
# instances (map store) with nothing on, the management port (metrics) on,
# the access log on (standard error to a file) and the three time limits on,
# and nginx (bench/nginx.conf.in), all pinned to the same CPUs and idle but
# for the one under wrk. Short wrk runs take turns, ROUNDS times, so a load
# that drifts on a shared machine hits every variant alike; compare each
# variant with "off" of the same round.
#
#   BUILD=build WORKERS=4 (nginx workers: the CPUs in CORES) ROUTE=authorize|register ROUNDS=8 DUR=3s CORES=0-3 WRK_CORES=4-11 bash bench/ops_ab.sh
#
# Prints "round variant load RESULT rps p50us p99us badstatus sockerrors"
# per run, and the access log's size. Ports 18580-18584 and 18589 on
# 127.0.0.1; it stops exactly the processes it started.
set -u
cd "$(dirname "$0")/.."
B=$PWD/bench; BUILD=${BUILD:-build}
rd=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-ops-ab.XXXXXX")
CORES=${CORES:-0-3}; WRK_CORES=${WRK_CORES:-4-11}; ROUNDS=${ROUNDS:-8}; DUR=${DUR:-3s}; ROUTE=${ROUTE:-authorize}
pids=()
trap 'for p in "${pids[@]}"; do kill $p 2>/dev/null; done; wait 2>/dev/null; rm -rf "$rd"' EXIT
declare -A port=([off]=18580 [metrics]=18581 [accesslog]=18582 [limits]=18583 [nginx]=18584)
STORE=map PORT=${port[off]} taskset -c $CORES $BUILD/tarnwick 2>$rd/off.log & pids+=($!)
TARNWICK_ADMIN_ADDR=127.0.0.1:18589 STORE=map PORT=${port[metrics]} taskset -c $CORES $BUILD/tarnwick 2>$rd/metrics.log & pids+=($!)
TARNWICK_ACCESS_LOG=1 STORE=map PORT=${port[accesslog]} taskset -c $CORES $BUILD/tarnwick 2>$rd/accesslog.log & pids+=($!)
TARNWICK_HEADER_TIMEOUT=10s TARNWICK_IDLE_TIMEOUT=120s TARNWICK_WRITE_TIMEOUT=30s STORE=map PORT=${port[limits]} taskset -c $CORES $BUILD/tarnwick 2>$rd/limits.log & pids+=($!)
sed -e "s|@RUNDIR@|$rd|g" -e "s|@PORT@|${port[nginx]}|g" -e "s|@WORKERS@|${WORKERS:-4}|g" $B/nginx.conf.in > $rd/nginx.conf
taskset -c $CORES nginx -p $rd -e $rd/nginx-error.log -c $rd/nginx.conf & pids+=($!)
sleep 1
for v in off metrics accesslog limits; do
  curl -sf -o /dev/null -d "username=benchuser" "http://127.0.0.1:${port[$v]}/users/submit"
  curl -sf -o /dev/null "http://127.0.0.1:${port[$v]}/authorize/benchuser"
done
path=/authorize/benchuser; [ "$ROUTE" = register ] && path=/users/register
for v in off metrics accesslog limits nginx; do taskset -c $WRK_CORES wrk -t4 -c256 -d1s -s $B/get.lua "http://127.0.0.1:${port[$v]}$path" >/dev/null; done
for r in $(seq $ROUNDS); do
  for v in off metrics accesslog limits nginx; do
    load=$(cut -d' ' -f1 /proc/loadavg)
    res=$(taskset -c $WRK_CORES wrk -t4 -c256 -d$DUR -s $B/get.lua "http://127.0.0.1:${port[$v]}$path" | grep '^RESULT')
    echo "$r $v $load $res"
  done
done
ls -la $rd/accesslog.log | awk '{print "accesslog bytes", $5}'
wc -l < $rd/accesslog.log | awk '{print "accesslog lines", $1}'
