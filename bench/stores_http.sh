#!/usr/bin/env bash
# HTTP benchmark of the store kinds: GET /authorize and POST /users/submit
# through the service on each kind, beside the service on the map kind.
#
#   bash bench/stores_http.sh
#
# One service runs on the map kind for the whole run; for each other kind a
# second service is started, and every case runs A B (the kind, then map)
# ROUNDS times, so each ratio compares runs minutes apart at most. The
# services share CORES (only one is loaded at a time), wrk runs on
# WRK_CORES, and redis-server, nutcracker and two memcached run pinned on
# SERVER_CORES. The dynomite kind goes through nutcracker in front of the
# same redis-server. At the end redis-benchmark measures that redis-server
# itself (GET, 1 connection one at a time, 1 connection pipelining 64, 64
# connections pipelining 16): the bound for the redis kinds.
#
# With BEFORE naming a second tarnwick binary (the build before a change),
# each kind also runs on it, on a store of its own, and each round takes
# turns: the kind on BEFORE, the kind on BUILD's binary, then map (BUILD's):
# the A/B of a change to a kind, each side with its ratio to the same map
# runs. Every run's line carries the 1-minute load average before it.
#
# Traffic goes to 127.0.0.1 only, every run is bounded by DURATION, ports
# that are taken are refused, and the script stops exactly the processes it
# started.
#
# Settings (environment):
#   BUILD=build              build directory holding the tarnwick binary
#   CORES=0-3                CPUs of the services
#   WRK_CORES=4-7            CPUs of wrk (and of redis-benchmark)
#   SERVER_CORES=8-11        CPUs of redis-server, nutcracker and memcached
#   WRK_THREADS=4            wrk threads (at most the connection count)
#   DURATION=5s              length of one wrk run
#   ROUNDS=1                 A B alternations per case
#   CONNS="1 64 256"         keep-alive connection counts
#   ROUTES="authorize submit"
#   KINDS="cache bolt leveldb redis dynomite memcache memcachecluster"
#   MAP_PORT=18090 TW_PORT=18091 BEFORE_PORT=18092
#   BEFORE=                  a tarnwick binary to run each kind on beside BUILD's
#   KEEP=1                   keep the run directory (logs, raw results)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
BUILD=${BUILD:-build}
CORES=${CORES:-0-3}
WRK_CORES=${WRK_CORES:-4-7}
SERVER_CORES=${SERVER_CORES:-8-11}
WRK_THREADS=${WRK_THREADS:-4}
DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-1}
CONNS=${CONNS:-1 64 256}
ROUTES=${ROUTES:-authorize submit}
KINDS=${KINDS:-cache bolt leveldb redis dynomite memcache memcachecluster}
MAP_PORT=${MAP_PORT:-18090}
TW_PORT=${TW_PORT:-18091}
BEFORE=${BEFORE:-}
BEFORE_PORT=${BEFORE_PORT:-18092}

. "$here/common.sh"
benchBinaries tarnwick
requireTools wrk taskset curl redis-server redis-benchmark nutcracker memcached python3
requireFreePorts MAP_PORT/TW_PORT "$MAP_PORT" "$TW_PORT"
if [ -n "$BEFORE" ]; then
  [ -x "$BEFORE" ] || { echo "BEFORE is not an executable: $BEFORE" >&2; exit 1; }
  requireFreePorts BEFORE_PORT "$BEFORE_PORT"
fi

benchRunDir tarnwick-stores

# ---- the store servers ----
redisPort=$(freePort)
startRedis "$redisPort"
nutPort=$(freePort)
nutStats=$(freePort)
cat >"$rundir/nutcracker.yml" <<CONF
bench:
  listen: 127.0.0.1:$nutPort
  redis: true
  hash: fnv1a_64
  distribution: ketama
  auto_eject_hosts: false
  servers:
   - 127.0.0.1:$redisPort:1
CONF
taskset -c "$SERVER_CORES" nutcracker -c "$rundir/nutcracker.yml" -a 127.0.0.1 -s "$nutStats" \
  -o "$rundir/nutcracker.log" </dev/null >/dev/null 2>&1 &
pids+=($!)
waitPort "$nutPort" 200
mcPorts=()
for i in 1 2; do
  p=$(freePort)
  startMemcached "$p" -t 4
  mcPorts+=("$p")
done
mc1=127.0.0.1:${mcPorts[0]}
mc2=127.0.0.1:${mcPorts[1]}

# The environment of the service on a kind (STORE, STOREADDR, STOREUSER,
# STOREPASS); the embedded kinds' files are named with the second argument
# (the BEFORE side's own). memcache: two servers (address and user);
# memcachecluster: the same two as ring members (user and password name the
# same one).
storeEnv() {  # kind [file suffix]
  case $1 in
    map) echo "STORE=map" ;;
    cache) echo "STORE=cache STOREADDR=$rundir/cache${2:-}.snap" ;;
    bolt) echo "STORE=bolt STOREADDR=$rundir/bolt${2:-}.db" ;;
    leveldb) echo "STORE=leveldb STOREADDR=$rundir/leveldb${2:-}" ;;
    redis) echo "STORE=redis STOREADDR=127.0.0.1:$redisPort" ;;
    dynomite) echo "STORE=dynomite STOREADDR=127.0.0.1:$nutPort" ;;
    memcache) echo "STORE=memcache STOREADDR=$mc1 STOREUSER=$mc2" ;;
    memcachecluster) echo "STORE=memcachecluster STOREADDR=$mc1 STOREUSER=$mc2 STOREPASS=$mc2" ;;
    *) echo "unknown kind $1" >&2; exit 1 ;;
  esac
}

startService() {  # kind port [file suffix]
  startTarnwick "$rundir/tarnwick-$1${3:-}.log" $(storeEnv "$1" "${3:-}") PORT="$2"
  waitPort "$2" 200
}

# The registered and authorized user that the authorize route asks for.
user=benchuser
prepare() {  # port
  curl -sf -o /dev/null -d "username=$user" "http://127.0.0.1:$1/users/submit" || true
  local access
  access=$(curl -sf "http://127.0.0.1:$1/authorize/$user")
  [ ${#access} -eq 36 ] || { echo "authorize on port $1 gave '$access'" >&2; KEEP=1; exit 1; }
}

runBase=$RANDOM$RANDOM
run=0
# One wrk run; prints "RESULT rps p50 p99 badstatus sockerrors".
wrkRun() {  # port route conns duration runid
  local path=/authorize/$user
  [ "$2" = submit ] && path=/users/submit
  wrkRoute "http://127.0.0.1:$1$path" "$2" "$3" "$4" "$5"
}

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "services on CPUs $CORES, wrk on $WRK_CORES ($WRK_THREADS threads), store servers on $SERVER_CORES; $DURATION per run, $ROUNDS rounds" >&2
[ -z "$BEFORE" ] || echo "each kind also on $BEFORE (before), taking turns with $bindir/tarnwick" >&2
sides="kind map"
[ -z "$BEFORE" ] || sides="before kind map"

startService map "$MAP_PORT"
mapPid=$svcPid
prepare "$MAP_PORT"
wrkRun "$MAP_PORT" authorize 256 2s w >/dev/null

results="$rundir/results.txt"
: >"$results"
for kind in $KINDS; do
  startService "$kind" "$TW_PORT"
  kindPid=$svcPid
  prepare "$TW_PORT"
  wrkRun "$TW_PORT" authorize 64 1s w >/dev/null
  beforePid=
  if [ -n "$BEFORE" ]; then
    twBinary=$BEFORE startService "$kind" "$BEFORE_PORT" -before
    beforePid=$svcPid
    prepare "$BEFORE_PORT"
    wrkRun "$BEFORE_PORT" authorize 64 1s w >/dev/null
  fi
  for route in $ROUTES; do
    for conns in $CONNS; do
      for round in $(seq "$ROUNDS"); do
        for side in $sides; do
          case $side in kind) port=$TW_PORT ;; map) port=$MAP_PORT ;; before) port=$BEFORE_PORT ;; esac
          run=$((run + 1))
          load=$(cut -d' ' -f1 /proc/loadavg)
          line=$(wrkRun "$port" "$route" "$conns" "$DURATION" "r$runBase-$run")
          echo "$kind $route $conns $side $line $load" >>"$results"
          echo "  $kind $route c=$conns round $round $side: ${line#RESULT } (load $load)" >&2
        done
      done
    done
  done
  for pid in $kindPid $beforePid; do
    kill -0 "$pid" 2>/dev/null || { echo "a $kind service died; see $rundir/tarnwick-$kind*.log" >&2; KEEP=1; exit 1; }
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  done
done
kill -0 "$mapPid" 2>/dev/null || { echo "the map service died; see $rundir" >&2; KEEP=1; exit 1; }

# Mean of the rounds per kind, route and connection count; the ratio is the
# kind over map in the same rounds (a row for the BEFORE side first, where
# there is one). "bad" counts responses outside 2xx/3xx plus socket errors;
# "load" is the mean of the load averages before the side's runs.
awk '
  { k = $1 " " $2 " " $3; s = $4; n[k, s]++; rps[k, s] += $6; p50[k, s] += $7; p99[k, s] += $8; bad[k, s] += $9 + $10
    load[k, s] += $11
    if (!(k in seen)) { seen[k] = 1; order[++m] = k } }
  END {
    printf "%-16s %-9s %5s | %9s %8s %8s | %9s %8s %8s | %5s | %3s | %s\n",
      "kind", "route", "conns", "rps", "p50", "p99", "map rps", "map p50", "map p99", "ratio", "bad", "load"
    for (i = 1; i <= m; i++) {
      k = order[i]; split(k, f, " ")
      b = "map"
      br = rps[k, b] / n[k, b]
      for (j = 1; j <= 2; j++) {
        a = j == 1 ? "before" : "kind"
        if (!n[k, a]) continue
        ar = rps[k, a] / n[k, a]
        printf "%-16s %-9s %5d | %9.0f %6.2fms %6.2fms | %9.0f %6.2fms %6.2fms | %5.2f | %3d | %.1f\n",
          f[1] (a == "before" ? " (before)" : ""), f[2], f[3], ar, p50[k, a] / n[k, a] / 1000,
          p99[k, a] / n[k, a] / 1000, br, p50[k, b] / n[k, b] / 1000, p99[k, b] / n[k, b] / 1000, ar / br,
          bad[k, a], load[k, a] / n[k, a]
      }
    }
  }' "$results"

# The bound: the same redis-server under redis-benchmark.
echo
echo "redis-benchmark GET against the same redis-server (pinned on $WRK_CORES):"
for run in "1 1 200000" "1 64 2000000" "64 16 4000000"; do
  set -- $run
  rps=$(taskset -c "$WRK_CORES" redis-benchmark -h 127.0.0.1 -p "$redisPort" -t get -n "$3" -c "$1" -P "$2" -q \
    2>/dev/null | tr '\r' '\n' | grep -E '^GET: ' | tail -1 | sed -E 's/^GET: ([0-9.]+).*/\1/')
  printf "  %3s connection(s), %2s pipelined: %s GET/s\n" "$1" "$2" "$rps"
done
