#!/usr/bin/env bash
# User-space instructions per request of two tarnwick binaries on one
# route, under callgrind (repeatable on a loaded machine, unlike a rate):
# each binary (map store, plain HTTP, or TLS with TLS=1) runs under
# valgrind; after a warm-up its counters are zeroed, wrk runs at CONNS
# connections for DURATION, and the instructions of every thread are divided
# by the requests wrk made. The binaries take turns ROUNDS times.
#
#   bash bench/callgrind_ab.sh OLD_BINARY NEW_BINARY
#
# Settings: ROUTE=/authorize/benchuser CONNS=8 DURATION=5s ROUNDS=2
# PORT=18590 TLS= (1: both binaries serve TLS on a certificate made for the
# run). ROUTE=/users/submit posts a new name with every request
# (bench/submit.lua). Prints "binary round requests instructions per-request". Only
# 127.0.0.1; it stops exactly the processes it started.
set -euo pipefail
old=${1:?usage: $0 OLD_BINARY NEW_BINARY}
new=${2:?usage: $0 OLD_BINARY NEW_BINARY}
here=$(cd "$(dirname "$0")" && pwd)
ROUTE=${ROUTE:-/authorize/benchuser}
CONNS=${CONNS:-8}
DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-2}
PORT=${PORT:-18590}
TW_PORT=$PORT
for tool in valgrind callgrind_control wrk curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: bash scripts/deps.sh bench" >&2; exit 1; }
done
. "$here/common.sh"
requireFreePorts PORT "$PORT"
benchRunDir tarnwick-callgrind
scheme=http
tlsEnv=()
if [ -n "${TLS:-}" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$rundir/key.pem" \
    -out "$rundir/cert.pem" -days 1 -subj /CN=localhost 2>/dev/null
  scheme=https
  tlsEnv=(TARNWICK_TLS_CERT="$rundir/cert.pem" TARNWICK_TLS_KEY="$rundir/key.pem")
fi

# wrk at CONNS connections for $1 on ROUTE, its run told apart by $2.
load() {
  local script=()
  [ "$ROUTE" = /users/submit ] && script=(-s "$here/submit.lua")
  wrk -t2 -c"$CONNS" -d"$1" "${script[@]}" "$scheme://127.0.0.1:$PORT$ROUTE" -- "$2"
}

# One measured run of binary; prints "requests instructions".
measure() {  # binary tag
  local out=$rundir/$2.cg
  env STORE=map PORT=$PORT TARNWICK_LISTEN_HOST=127.0.0.1 "${tlsEnv[@]}" \
    valgrind --tool=callgrind --callgrind-out-file="$out" "$1" 2>"$rundir/$2.log" &
  local pid=$!
  pids+=($pid)
  waitPort "$PORT" 600
  curl -sfk -o /dev/null -d username=benchuser "$scheme://127.0.0.1:$PORT/users/submit"
  curl -sfk -o /dev/null "$scheme://127.0.0.1:$PORT/authorize/benchuser"
  load 2s warm >/dev/null
  callgrind_control -z "$pid" >/dev/null 2>&1
  local reqs
  reqs=$(load "$DURATION" run | awk '/requests in/ { print $1 }')
  callgrind_control -d "$pid" >/dev/null 2>&1  # the counts since the zeroing
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  local ir
  ir=$(cat "$out".* 2>/dev/null | awk '/^summary:/ { s += $2 } END { print s + 0 }')
  rm -f "$out" "$out".*
  echo "$reqs $ir"
}

for round in $(seq "$ROUNDS"); do
  for which in old new; do
    bin=$old; [ $which = new ] && bin=$new
    read -r reqs ir < <(measure "$bin" "$which-$round")
    awk -v w="$which" -v r="$round" -v q="$reqs" -v i="$ir" \
      'BEGIN { printf "%s round %d: %d requests, %d instructions, %.0f per request\n", w, r, q, i, i / q }'
  done
done
