#!/usr/bin/env bash
# HTTP benchmark, tarnwick (map store) beside nginx on the same cores.
#
#   bash bench/http.sh
#
# Both servers are pinned with taskset to CORES; wrk runs on WRK_CORES. For
# every route and connection count the runs alternate, tarnwick then nginx,
# ROUNDS times (A B A B), and the table shows the mean of the rounds and the
# ratio tarnwick/nginx. Traffic goes to 127.0.0.1 only, every run is bounded
# by DURATION, and the script stops exactly the processes it started.
#
# Settings (environment):
#   BUILD=build            build directory holding the tarnwick binary
#   CORES=0-3              CPUs for both servers (nginx gets one worker per CPU)
#   WRK_CORES=4-11         CPUs for wrk
#   WRK_THREADS=4          wrk threads (at most the connection count)
#   DURATION=5s            length of one wrk run
#   ROUNDS=2               alternations per case
#   CONNS="64 256 1"       keep-alive connection counts (1: the latency case)
#   ROUTES="authorize submit register notfound"
#   TW_PORT=18080 NGINX_PORT=18081
#   TW_ENV=""              extra NAME=value settings for tarnwick, e.g. the
#                          management port, metrics and access log on:
#                          "TARNWICK_ADMIN_ADDR=127.0.0.1:18082 TARNWICK_ACCESS_LOG=1"
#   TW_LOG=                where tarnwick's standard error goes (default: the
#                          run directory; /dev/null for an access log's lines)
#   KEEP=1                 keep the run directory (logs, raw results)
#   SPREAD=1               also print, halfway through each nginx run, how
#                          many of the connections each nginx worker holds
#                          (tarnwick hands them to its I/O threads in turn)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
BUILD=${BUILD:-build}
CORES=${CORES:-0-3}
WRK_CORES=${WRK_CORES:-4-11}
WRK_THREADS=${WRK_THREADS:-4}
DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-2}
CONNS=${CONNS:-64 256 1}
ROUTES=${ROUTES:-authorize submit register notfound}
TW_PORT=${TW_PORT:-18080}
TW_ENV=${TW_ENV:-}
NGINX_PORT=${NGINX_PORT:-18081}

. "$here/common.sh"
benchBinaries tarnwick
requireTools wrk nginx taskset curl
[ -z "${SPREAD:-}" ] || requireTools ss
requireFreePorts TW_PORT/NGINX_PORT "$TW_PORT" "$NGINX_PORT"

benchRunDir tarnwick-bench

startTarnwick "${TW_LOG:-$rundir/tarnwick.log}" STORE=map PORT="$TW_PORT" $TW_ENV
twPid=$svcPid
writeNginxConf
# The registered and authorized user that the authorize route asks for.
startNginxAndUser "http://127.0.0.1:$TW_PORT"

pathOf() {
  case $1 in
    authorize) echo "/authorize/$user" ;;
    register) echo "/users/register" ;;
    notfound) echo "/no/such/page" ;;
    submit) echo "/users/submit" ;;
  esac
}

runBase=$RANDOM$RANDOM
run=0
# One wrk run; prints "RESULT rps p50 p99 badstatus sockerrors".
wrkRun() {  # server port route conns duration runid
  if [ -z "${SPREAD:-}" ] || [ "$1" != nginx ]; then
    wrkRoute "http://127.0.0.1:$2$(pathOf "$3")" "$3" "$4" "$5" "$6"
    return
  fi
  local out=$rundir/wrk-$6.out half
  wrkRoute "http://127.0.0.1:$2$(pathOf "$3")" "$3" "$4" "$5" "$6" >"$out" &
  local w=$!
  half=$(awk -v d="${5%s}" 'BEGIN { print d / 2 }')
  sleep "$half"
  echo "  nginx connections per worker: $(ss -tnpH state established "( sport = :$2 )" |
    grep -o 'pid=[0-9]*' | sort | uniq -c | awk '{ printf "%s ", $1 }')" >&2
  wait "$w"
  cat "$out"
}

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')" >&2
echo "servers on CPUs $CORES ($(cpuCount "$CORES") each), wrk on $WRK_CORES with $WRK_THREADS threads, $DURATION per run, $ROUNDS rounds" >&2
# Warm both up (page faults, connection buffers) before anything is counted.
for s in tw nginx; do
  port=$TW_PORT; [ $s = nginx ] && port=$NGINX_PORT
  wrkRun $s "$port" authorize 256 2s w >/dev/null
done

results="$rundir/results.txt"
: >"$results"
for route in $ROUTES; do
  for conns in $CONNS; do
    for round in $(seq "$ROUNDS"); do
      for s in tw nginx; do
        port=$TW_PORT; [ $s = nginx ] && port=$NGINX_PORT
        run=$((run + 1))
        line=$(wrkRun $s "$port" "$route" "$conns" "$DURATION" "r$runBase-$run")
        echo "$route $conns $s $line" >>"$results"
        echo "  $route c=$conns round $round $s: ${line#RESULT }" >&2
      done
    done
  done
done

kill -0 "$twPid" 2>/dev/null || { echo "tarnwick died during the run; see $rundir/tarnwick.log" >&2; KEEP=1; exit 1; }

# Mean of the rounds per route, connection count and server; the ratio is
# tarnwick over nginx. "bad" counts responses outside 2xx/3xx plus socket
# errors (the notfound route answers 404 by design).
awk '
  { k = $1 " " $2; s = $3; n[k, s]++; rps[k, s] += $5; p50[k, s] += $6; p99[k, s] += $7; bad[k, s] += $8 + $9
    if (!(k in seen)) { seen[k] = 1; order[++m] = k } }
  END {
    printf "%-10s %5s | %10s %10s %6s | %8s %8s %6s | %8s %8s %6s | %s\n",
      "route", "conns", "tw rps", "nginx rps", "ratio", "tw p50", "ng p50", "ratio", "tw p99", "ng p99", "ratio", "bad tw/ng"
    for (i = 1; i <= m; i++) {
      k = order[i]; split(k, f, " ")
      t = "tw"; g = "nginx"
      tr = rps[k, t] / n[k, t]; gr = rps[k, g] / n[k, g]
      t5 = p50[k, t] / n[k, t]; g5 = p50[k, g] / n[k, g]
      t9 = p99[k, t] / n[k, t]; g9 = p99[k, g] / n[k, g]
      printf "%-10s %5d | %10.0f %10.0f %6.2f | %6.0fus %6.0fus %6.2f | %6.0fus %6.0fus %6.2f | %d/%d\n",
        f[1], f[2], tr, gr, tr / gr, t5, g5, t5 / g5, t9, g9, t9 / g9, bad[k, t], bad[k, g]
      if (f[1] == "authorize") ngget[f[2]] = gr
      if (f[1] == "submit") twpost[f[2]] = tr
    }
    for (c in twpost) if (c in ngget)
      printf "submit/nginx GET authorize at %d connections: %.2f\n", c, twpost[c] / ngget[c]
  }' "$results"
