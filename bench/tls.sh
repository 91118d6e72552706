#!/usr/bin/env bash
# TLS benchmark, tarnwick (map store, TARNWICK_TLS_*) beside nginx with the
# same certificate and key on the same cores.
#
#   bash bench/tls.sh
#
# Two loads, each alternating tarnwick and nginx ROUNDS times (A B A B):
#   - keep-alive GET /authorize over HTTPS with wrk at CONNS connections;
#   - new connections per second: tw_tls_loader (bench/tls_loader.cpp), each
#     of LOADER_THREADS threads doing a full handshake, one request with
#     "Connection: close" and the close, again and again.
# Around each run the script reads the server's CPU time (user and system,
# nginx's workers included): CPU per keep-alive request and per new
# connection, which a crowded machine moves less than the rates.
# The certificate is an ECDSA P-256 one made for the run (never kept). Both
# servers offer TLS 1.2 and 1.3 with session tickets; nginx keeps its
# defaults otherwise (ssl_session_cache off, as tarnwick's cache is OpenSSL's
# own). Traffic goes to 127.0.0.1 only, every run is bounded by DURATION,
# and the script stops exactly the processes it started. The load average is
# printed beside each table.
#
# Settings (environment):
#   BUILD=build            build directory holding tarnwick and tw_tls_loader
#                          (cmake -DTARNWICK_BENCH=ON)
#   CORES=0-3              CPUs for both servers (nginx gets one worker per CPU)
#   WRK_CORES=4-11         CPUs for wrk and the loader
#   WRK_THREADS=4          wrk threads
#   LOADER_THREADS=16      handshake loader threads
#   DURATION=5s            length of one run
#   ROUNDS=2               alternations per case
#   CONNS=256              keep-alive connections
#   TW_PORT=18443 NGINX_PORT=18444
#   KEEP=1                 keep the run directory
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
BUILD=${BUILD:-build}
CORES=${CORES:-0-3}
WRK_CORES=${WRK_CORES:-4-11}
WRK_THREADS=${WRK_THREADS:-4}
LOADER_THREADS=${LOADER_THREADS:-16}
DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-2}
CONNS=${CONNS:-256}
TW_PORT=${TW_PORT:-18443}
NGINX_PORT=${NGINX_PORT:-18444}

. "$here/common.sh"
benchBinaries tarnwick tw_tls_loader
loader=$bindir/tw_tls_loader
requireTools wrk nginx taskset curl openssl
requireFreePorts TW_PORT/NGINX_PORT "$TW_PORT" "$NGINX_PORT"
seconds=${DURATION%s}

benchRunDir tarnwick-tls-bench
benchCert
startTarnwick "$rundir/tarnwick.log" STORE=map PORT="$TW_PORT" TARNWICK_LISTEN_HOST=127.0.0.1 "${tlsEnv[@]}"
twPid=$svcPid
writeNginxTlsConf
# The registered and authorized user that the authorize route asks for.
startNginxAndUser "https://127.0.0.1:$TW_PORT"

load() { cut -d' ' -f1-3 /proc/loadavg; }
# The CPU time (user and system, in clock ticks) of a server: the process
# and its children (nginx's workers).
cpuTicks() {  # pid
  local p t=0
  for p in "$1" $(pgrep -P "$1" || true); do
    t=$((t + $(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$t"
}
ngPid=${pids[-1]}
echo "machine: $(nproc) CPUs; servers on CPUs $CORES ($(cpuCount "$CORES") each), clients on $WRK_CORES, $DURATION per run, $ROUNDS rounds" >&2
for port in $TW_PORT $NGINX_PORT; do  # warm-up
  taskset -c "$WRK_CORES" wrk -t"$WRK_THREADS" -c"$CONNS" -d2s -s "$here/get.lua" "https://127.0.0.1:$port/authorize/$user" >/dev/null
done

results=$rundir/results.txt
: >"$results"
for round in $(seq "$ROUNDS"); do
  for s in tw nginx; do
    port=$TW_PORT; pid=$twPid
    [ $s = nginx ] && port=$NGINX_PORT pid=$ngPid
    before=$(cpuTicks "$pid")
    line=$(taskset -c "$WRK_CORES" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" -s "$here/get.lua" \
      "https://127.0.0.1:$port/authorize/$user" | grep '^RESULT')
    ticks=$(($(cpuTicks "$pid") - before))
    echo "keepalive $s $line $ticks load $(load)" >>"$results"
    echo "  keep-alive c=$CONNS round $round $s: ${line#RESULT }, server CPU $ticks ticks (load $(load))" >&2
    before=$(cpuTicks "$pid")
    line=$(taskset -c "$WRK_CORES" "$loader" "$port" "$LOADER_THREADS" "$seconds" "/authorize/$user")
    ticks=$(($(cpuTicks "$pid") - before))
    echo "handshake $s $line $ticks load $(load)" >>"$results"
    echo "  new connections round $round $s: ${line#RESULT }, server CPU $ticks ticks (load $(load))" >&2
  done
done
kill -0 "$twPid" 2>/dev/null || { echo "tarnwick died during the run; see $rundir/tarnwick.log" >&2; KEEP=1; exit 1; }

# Means of the rounds; the ratio is tarnwick over nginx.
awk '
  $1 == "keepalive" { k = $1; rps[k, $2] += $4; n[k, $2]++; kticks[$2] += $9; reqs[$2] += $4 * secs }
  $1 == "handshake" { k = $1; rps[k, $2] += $4; bad[k, $2] += $5; n[k, $2]++; ticks[$2] += $6; conns[$2] += $4 * secs }
  { l = $(NF - 2); if (l > maxload) maxload = l; if (minload == "" || l < minload) minload = l }
  END {
    printf "%-26s | %10s %10s %6s\n", "load", "tarnwick", "nginx", "ratio"
    t = rps["keepalive", "tw"] / n["keepalive", "tw"]; g = rps["keepalive", "nginx"] / n["keepalive", "nginx"]
    printf "%-26s | %10.0f %10.0f %6.2f\n", "keep-alive authorize rps", t, g, t / g
    t = kticks["tw"] / reqs["tw"] * 1e6 / hz; g = kticks["nginx"] / reqs["nginx"] * 1e6 / hz
    printf "%-26s | %8.1fus %8.1fus %6.2f (nginx/tarnwick)\n", "server CPU per request", t, g, g / t
    t = rps["handshake", "tw"] / n["handshake", "tw"]; g = rps["handshake", "nginx"] / n["handshake", "nginx"]
    printf "%-26s | %10.0f %10.0f %6.2f\n", "new TLS connections/s", t, g, t / g
    t = ticks["tw"] / conns["tw"] * 1e6 / hz; g = ticks["nginx"] / conns["nginx"] * 1e6 / hz
    printf "%-26s | %8.0fus %8.0fus %6.2f (nginx/tarnwick)\n", "server CPU per connection", t, g, g / t
    printf "failed handshakes tw/nginx: %d/%d; load average (1 min) %s to %s\n",
      bad["handshake", "tw"], bad["handshake", "nginx"], minload, maxload
  }' secs="$seconds" hz="$(getconf CLK_TCK)" "$results"
