#!/usr/bin/env bash
# System calls per request, tarnwick (map store, GET /authorize/<name>)
# beside nginx (bench/nginx.conf.in): `perf stat` on each server's
# processes during one wrk run per server and connection count. Prints,
# per request: recvfrom, sendto + writev + write, epoll_wait, the EAGAIN
# answers of recvfrom, and every system call together.
#
#   bash bench/syscalls.sh
#
# Settings (environment): BUILD=build (its tarnwick), BUILD2 (a second
# build directory whose tarnwick is measured too, listening 10 above
# TW_PORT), CORES=0-3, WRK_CORES=4-11, WRK_THREADS=4, DURATION=4s,
# CONNS="256 64 1", TW_PORT=18090, NGINX_PORT=18091, ADMIN=1 (the
# management port on, 5 above the service port: metrics), ACCESS_LOG=1
# (the access log on), TW_LOG (where tarnwick's standard error goes;
# default the run directory, /dev/null for an access log's lines). Needs
# perf with the syscalls tracepoints readable. Only 127.0.0.1 is used; the
# script stops exactly the processes it started.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
BUILD=${BUILD:-build}
BUILD2=${BUILD2:-}
CORES=${CORES:-0-3}
WRK_CORES=${WRK_CORES:-4-11}
WRK_THREADS=${WRK_THREADS:-4}
DURATION=${DURATION:-4s}
CONNS=${CONNS:-256 64 1}
TW_PORT=${TW_PORT:-18090}
NGINX_PORT=${NGINX_PORT:-18091}

. "$here/common.sh"
requireTools wrk nginx taskset curl perf
requireFreePorts TW_PORT/NGINX_PORT "$TW_PORT" $((TW_PORT + 5)) $((TW_PORT + 10)) $((TW_PORT + 15)) "$NGINX_PORT"
if [ -n "$BUILD2" ]; then
  BUILD=$BUILD2 benchBinaries tarnwick
  bindir2=$bindir
fi
benchBinaries tarnwick
benchRunDir tarnwick-syscalls

# Counts one server's system calls during one wrk run; prints a table row.
measure() {  # name url conns pids(comma-separated)
  local tag=${1//[^a-zA-Z0-9]/_}.$3 threads=$WRK_THREADS
  local out="$rundir/perf.$tag" wout="$rundir/wrk.$tag"
  [ "$3" -lt "$threads" ] && threads=$3
  taskset -c "$WRK_CORES" wrk -t"$threads" -c"$3" -d2s "$2" >/dev/null  # warm-up
  perf stat -x, -o "$out" -e 'syscalls:sys_enter_*' -e 'syscalls:sys_exit_recvfrom' \
    --filter 'ret == -11' -p "$4" &
  local perfPid=$!
  sleep 0.2
  taskset -c "$WRK_CORES" wrk -t"$threads" -c"$3" -d"$DURATION" "$2" >"$wout"
  kill -INT "$perfPid"
  wait "$perfPid" || true
  local reqs
  reqs=$(awk '/requests in/ { print $1 }' "$wout")
  awk -F, -v name="$1" -v c="$3" -v r="$reqs" -v load="$(cut -d' ' -f1 /proc/loadavg)" '
    $3 ~ /^syscalls:/ && $1 ~ /^[0-9]+$/ {
      ev = $3; sub(/^syscalls:/, "", ev)
      if (ev == "sys_exit_recvfrom") { eagain += $1; next }
      total += $1
      if (ev == "sys_enter_recvfrom") recv += $1
      else if (ev ~ /^sys_enter_(sendto|writev|write|sendmsg)$/) send += $1
      else if (ev ~ /^sys_enter_epoll_(wait|pwait)$/) ep += $1
    }
    END {
      printf "| %s | %d | %d | %.3f | %.3f | %.3f | %.3f | %.3f | %s |\n", name, c, r,
        recv / r, send / r, ep / r, eagain / r, total / r, load
    }' "$out"
}

serve() {  # port
  startTarnwick "${TW_LOG:-$rundir/tarnwick.log}" STORE=map PORT="$1" \
    ${ADMIN:+TARNWICK_ADMIN_ADDR=127.0.0.1:$(($1 + 5))} ${ACCESS_LOG:+TARNWICK_ACCESS_LOG=1}
}
serve "$TW_PORT"
tw1=$svcPid
writeNginxConf
startNginxAndUser "http://127.0.0.1:$TW_PORT"
if [ -n "$BUILD2" ]; then
  bindir=$bindir2 serve $((TW_PORT + 10))
  tw2=$svcPid
  waitPort $((TW_PORT + 10))
  curl -sf -o /dev/null -d "username=$user" "http://127.0.0.1:$((TW_PORT + 10))/users/submit"
fi
ngPids=$(pgrep -d, -P "$(cat "$rundir/nginx.pid")")

echo "| server | conns | requests | recvfrom | send | epoll_wait | EAGAIN | all | load |"
echo "|---|---|---|---|---|---|---|---|---|"
for c in $CONNS; do
  measure "tarnwick ($BUILD)" "http://127.0.0.1:$TW_PORT/authorize/$user" "$c" "$tw1"
  [ -z "$BUILD2" ] || measure "tarnwick ($BUILD2)" "http://127.0.0.1:$((TW_PORT + 10))/authorize/$user" "$c" "$tw2"
  measure nginx "http://127.0.0.1:$NGINX_PORT/authorize/$user" "$c" "$ngPids"
done
