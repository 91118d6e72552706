#!/usr/bin/env bash
# The whole benchmark round against the performance targets, in one run
# (about 8 minutes), for a quiet machine:
#   1. bench/http.sh: GET /authorize beside nginx at 256, 64 and 1
#      connections, with the management port, metrics and the access log on;
#   2. bench/stores_http.sh: every kind's authorize and submit at 256
#      connections, beside the map kind;
#   3. bench/memory.sh: bytes per idle connection and per user;
#   4. bench/syscalls.sh: system calls per request at 256, 64 and 1
#      connections, the same settings as 1;
#   5. bench/tls.sh: keep-alive authorize at 256 connections and new
#      connections per second beside nginx.
# Each benchmark's output, with /proc/loadavg before and after it, goes to
# standard output and to LOG. A benchmark that fails is said and the round
# goes on; the exit status is then 1.
#
#   cmake -S . -B build -DTARNWICK_BENCH=ON && cmake --build build -j
#   bash bench/round.sh
#
# Settings (environment): BUILD=build, DURATION=5s (each wrk run),
# HTTP_ROUNDS=3 (bench/http.sh), TLS_ROUNDS=2 (bench/tls.sh), STORE_ROUNDS=1
# (bench/stores_http.sh), ADMIN_PORT=18085 (the management port in 1),
# LOG=round-<time>.log, and those of the scripts (CORES, WRK_CORES, ...),
# which pass through. USERS and CONNECTIONS (bench/memory.sh) make a short
# trial run smaller.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export BUILD=${BUILD:-build} DURATION=${DURATION:-5s}
HTTP_ROUNDS=${HTTP_ROUNDS:-3}
TLS_ROUNDS=${TLS_ROUNDS:-2}
STORE_ROUNDS=${STORE_ROUNDS:-1}
ADMIN_PORT=${ADMIN_PORT:-18085}
LOG=${LOG:-round-$(date -u +%Y%m%dT%H%M%SZ).log}

failed=0
# Runs one benchmark between two lines of the load average.
step() {  # title command...
  local title=$1 start
  shift
  echo
  echo "== $title"
  echo "load before: $(cat /proc/loadavg)"
  start=$(date +%s)
  if ! "$@" 2>&1; then
    echo "FAILED: $title"
    failed=1
  fi
  echo "load after: $(cat /proc/loadavg) ($(($(date +%s) - start)) s)"
}

ops=(TW_ENV="TARNWICK_ADMIN_ADDR=127.0.0.1:$ADMIN_PORT TARNWICK_ACCESS_LOG=1" TW_LOG=/dev/null)
{
  echo "round at $(date -u '+%Y-%m-%d %H:%M UTC'), tree $(git -C "$root" rev-parse --short HEAD)$(
    [ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] || echo ' with changes'), build $BUILD"
  echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  step "authorize beside nginx, management port, metrics and access log on" \
    env ROUTES=authorize CONNS="256 64 1" ROUNDS="$HTTP_ROUNDS" "${ops[@]}" bash "$here/http.sh"
  step "store kinds beside map, 256 connections" \
    env ROUTES="authorize submit" CONNS=256 ROUNDS="$STORE_ROUNDS" bash "$here/stores_http.sh"
  step "memory" bash "$here/memory.sh"
  step "system calls per request, management port, metrics and access log on" \
    env CONNS="256 64 1" ADMIN=1 ACCESS_LOG=1 TW_LOG=/dev/null bash "$here/syscalls.sh"
  step "TLS beside nginx" env CONNS=256 ROUNDS="$TLS_ROUNDS" bash "$here/tls.sh"
  echo
  echo "round done at $(date -u '+%H:%M UTC')$([ "$failed" -eq 0 ] || echo ', with failures')"
  exit "$failed"
} | tee "$LOG"
exit "${PIPESTATUS[0]}"
