#!/usr/bin/env bash
# User-space instructions per request under valgrind's callgrind, which
# counts the same from run to run on a loaded machine, unlike a rate. Two
# modes:
#
#   bash bench/callgrind.sh             # tarnwick (map store) beside nginx
#   bash bench/callgrind.sh OLD NEW     # two tarnwick binaries, taking turns
#
# Every server runs alone under callgrind, pinned to CORES, with counting
# off. After a 2 s warm-up counting is switched on for one wrk run of
# DURATION at CONNS connections on ROUTE (wrk on WRK_CORES), then off, and
# the instructions of all its threads are divided by the requests wrk saw
# answered. Beside nginx (bench/nginx.conf.in with one worker and no
# master, the same bytes per route) it prints a table row per server and
# keeps the profiles in OUT (tarnwick.out, nginx.out; callgrind_annotate
# reads them). With two binaries each one runs ROUNDS times, old then new,
# and a line per run says "old|new round N: requests, instructions, per
# request".
#
# Settings (environment): BUILD=build (the tarnwick beside nginx),
# CORES=0-3, WRK_CORES=4-11, CONNS (64 beside nginx, 8 for two binaries),
# DURATION (10s beside nginx, 5s for two binaries), ROUNDS=2 (two binaries),
# ROUTE=/authorize/benchuser (/users/submit posts a new name with every
# request, bench/submit.lua), TLS= (1: the servers serve TLS on a
# certificate made for the run, nginx as bench/tls.sh sets it; each of the
# measured run's CONNS connections makes one handshake, counted in),
# TW_PORT=18110, NGINX_PORT=18111, TW_ENV (extra NAME=value settings for
# tarnwick), OUT=callgrind-out, KEEP=1 (keep the run directory). Only 127.0.0.1 is used; the script stops exactly the
# processes it started.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
[ $# -eq 0 ] || [ $# -eq 2 ] || { echo "usage: $0 [OLD_BINARY NEW_BINARY]" >&2; exit 1; }
pair=$#
BUILD=${BUILD:-build}
CORES=${CORES:-0-3}
WRK_CORES=${WRK_CORES:-4-11}
WRK_THREADS=2
if [ "$pair" -eq 2 ]; then CONNS=${CONNS:-8} DURATION=${DURATION:-5s}; else CONNS=${CONNS:-64} DURATION=${DURATION:-10s}; fi
ROUNDS=${ROUNDS:-2}
ROUTE=${ROUTE:-/authorize/benchuser}
TW_PORT=${TW_PORT:-18110}
NGINX_PORT=${NGINX_PORT:-18111}
TW_ENV=${TW_ENV:-}
OUT=${OUT:-callgrind-out}

. "$here/common.sh"
requireTools wrk taskset curl valgrind callgrind_control
if [ "$pair" -eq 2 ]; then
  for bin in "$1" "$2"; do [ -x "$bin" ] || { echo "not an executable: $bin" >&2; exit 1; }; done
  requireFreePorts TW_PORT "$TW_PORT"
else
  benchBinaries tarnwick
  requireTools nginx
  requireFreePorts TW_PORT/NGINX_PORT "$TW_PORT" "$NGINX_PORT"
  mkdir -p "$OUT"
  OUT=$(cd "$OUT" && pwd)
fi
benchRunDir tarnwick-callgrind

scheme=http
tlsEnv=()
if [ -n "${TLS:-}" ]; then
  benchCert
  scheme=https
fi

# wrk on ROUTE at base for a duration, its run told apart by runid.
load() {  # base duration runid
  local script=()
  [ "$ROUTE" = /users/submit ] && script=(-s "$here/submit.lua")
  taskset -c "$WRK_CORES" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$2" "${script[@]}" "$1$ROUTE" -- "$3"
}

# Warms up the server pid answering at base, counts its instructions over
# one measured run, leaves the profile in $rundir/<tag>.cg.1 and sets reqs
# and ir.
measure() {  # pid base tag
  load "$2" 2s warm >/dev/null
  callgrind_control -i on "$1" >/dev/null 2>&1
  reqs=$(load "$2" "$DURATION" run | awk '/requests in/ { print $1 }')
  callgrind_control -i off "$1" >/dev/null 2>&1
  callgrind_control -d "$1" >/dev/null 2>&1
  # With counting switched off and on, a dump's "summary:" line says 0 and
  # its "totals:" line has the count.
  ir=$(cat "$rundir/$3.cg".* 2>/dev/null |
    awk '/^totals:/ { t += $2; seen = 1 } /^summary:/ { s += $2 } END { print seen ? t : s }')
}

vg=(valgrind --tool=callgrind --instr-atstart=no)
# Runs a tarnwick binary (map store) under callgrind and measures it.
measureTarnwick() {  # binary tag
  local base=$scheme://127.0.0.1:$TW_PORT
  twBinary=$1 twWrap=("${vg[@]}" --callgrind-out-file="$rundir/$2.cg")
  # shellcheck disable=SC2086 # TW_ENV is a list of NAME=value words
  startTarnwick "$rundir/$2.log" STORE=map PORT="$TW_PORT" TARNWICK_LISTEN_HOST=127.0.0.1 "${tlsEnv[@]}" $TW_ENV
  waitPort "$TW_PORT" 600
  # On a store that outlives the run (TW_ENV naming a network kind) the
  # user may be there from the run before: the authorization below checks.
  curl -sk -o /dev/null -d username=benchuser "$base/users/submit"
  curl -sfk -o /dev/null "$base/authorize/benchuser"
  measure "$svcPid" "$base" "$2"
  stopTarnwick
}

if [ "$pair" -eq 2 ]; then
  for round in $(seq "$ROUNDS"); do
    for which in old new; do
      bin=$1; [ $which = new ] && bin=$2
      measureTarnwick "$bin" "$which-$round"
      awk -v w="$which" -v r="$round" -v q="$reqs" -v i="$ir" \
        'BEGIN { printf "%s round %d: %d requests, %d instructions, %.0f per request\n", w, r, q, i, i / q }'
    done
  done
  exit 0
fi

row() {  # name
  awk -v n="$1" -v r="$reqs" -v ir="$ir" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN { printf "| %s | %d | %d | %.0f | %s |\n", n, r, ir, ir / r, load }'
  cat "$rundir/$1.cg".* >"$OUT/$1.out"
}
echo "| server | requests | instructions | per request | load |"
echo "|---|---|---|---|---|"
measureTarnwick "$bindir/tarnwick" tarnwick
row tarnwick
nginxConf=(-e 's|^worker_processes .*|worker_processes 1;|' -e 's|^master_process on;|master_process off;|')
if [ -n "${TLS:-}" ]; then writeNginxTlsConf "${nginxConf[@]}"; else writeNginxConf "${nginxConf[@]}"; fi
taskset -c "$CORES" "${vg[@]}" --callgrind-out-file="$rundir/nginx.cg" \
  nginx -p "$rundir" -e "$rundir/nginx-error.log" -c "$rundir/nginx.conf" 2>>"$rundir/nginx-vg.log" &
ngPid=$!
pids+=("$ngPid")
waitPort "$NGINX_PORT" 400
measure "$ngPid" "$scheme://127.0.0.1:$NGINX_PORT" nginx
row nginx
