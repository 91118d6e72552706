#!/usr/bin/env bash
# Starts three memcached servers on 127.0.0.1, each on a free port, for the
# memcache tests. Usage: memcached.sh start RUNDIR
# Writes the pids to RUNDIR/memcached.pid and prints
#   export TW_MEMCACHE_ADDRS=127.0.0.1:P1,127.0.0.1:P2,127.0.0.1:P3
# Each server runs in the foreground (never -d, which exits 0 even when the
# port is taken), so a port clash shows up as the process ending.
set -euo pipefail
[ "${1:-}" = start ] && [ -n "${2:-}" ] || { echo "usage: $0 start RUNDIR" >&2; exit 2; }
rundir=$2
pidfile=$rundir/memcached.pid
command -v memcached >/dev/null || { echo "memcached: not installed" >&2; exit 1; }
user=()
[ "$(id -u)" -ne 0 ] || user=(-u nobody)

source "$(dirname "$0")/../lib/ports.sh"

start_one() {
  local attempt port pid
  for attempt in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    port_answers "$port" && continue
    memcached -l 127.0.0.1 -p "$port" -U 0 "${user[@]}" >"$rundir/memcached-$port.log" 2>&1 &
    pid=$!
    echo "$pid" >>"$pidfile"
    for _ in $(seq 100); do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      if port_answers "$port"; then echo "$port"; return 0; fi
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    echo "memcached on port $port did not come up, retrying" >&2
  done
  echo "memcached: could not start a server" >&2
  return 1
}

addrs=()
for _ in 1 2 3; do
  port=$(start_one)
  echo "memcached listening on 127.0.0.1:$port" >&2
  addrs+=("127.0.0.1:$port")
done
echo "export TW_MEMCACHE_ADDRS=$(IFS=,; echo "${addrs[*]}")"
