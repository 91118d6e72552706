#!/usr/bin/env bash
# tarnwickctl on 1,000,000 users (3,000,000 records: each user registered
# and authorized, so a user, an access and a token record): export and
# import (leveldb), copy bolt -> redis and leveldb -> memcache, with the
# bound of the redis copy measured beside it (redis-benchmark's SET rate
# on the same server). Every server is the script's own, on 127.0.0.1.
#   bash bench/ctl.sh            USERS=1000000 by default
# Needs build/tarnwickctl, redis-server, redis-benchmark and memcached.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/common.sh"
ctl=${CTL:-$root/build/tarnwickctl}
users=${USERS:-1000000}
threads=${THREADS:-64}
[ -x "$ctl" ] || { echo "build $ctl first (bash scripts/build.sh)" >&2; exit 1; }
for tool in redis-server redis-benchmark memcached; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
benchRunDir tarnwick-ctl-bench

freePort() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'; }
# Seconds of a command, its standard error kept beside the run.
timed() {  # name command...
  local name=$1 start end
  shift
  start=$(date +%s.%N)
  "$@" 2>"$rundir/$name.log"
  end=$(date +%s.%N)
  python3 -c "print(f'{$end - $start:.2f}')"
}
rate() { python3 -c "print(f'{$1 / $2:,.0f}')"; }

records=$((users * 3))
echo "== $users users, $records records; run directory $rundir" >&2

# The export the service's records make: user records name -> identifier,
# access records identifier -> access value, token records access value ->
# token value, all random UUID texts.
python3 - "$users" >"$rundir/users.jsonl" <<'PY'
import sys, uuid
n = int(sys.argv[1])
out = sys.stdout
out.write('{"format":"tarnwick-export","version":1}\n')
for i in range(n):
    uid, acc, tok = str(uuid.uuid4()), str(uuid.uuid4()), str(uuid.uuid4())
    out.write('{"ns":"user%07d","key":"users","value":"%s"}\n' % (i, uid))
    out.write('{"ns":"%s","key":"access","value":"%s"}\n' % (uid, acc))
    out.write('{"ns":"%s","key":"token","value":"%s"}\n' % (acc, tok))
out.write('{"end":true,"records":%d}\n' % (3 * n))
PY

t=$(timed import-leveldb "$ctl" import -store leveldb -storeaddr "$rundir/leveldb" -i "$rundir/users.jsonl" -threads "$threads")
echo "import into leveldb: $t s, $(rate "$records" "$t") records/s" | tee -a "$rundir/results"
t=$(timed export-leveldb "$ctl" export -store leveldb -storeaddr "$rundir/leveldb" -o "$rundir/again.jsonl")
echo "export from leveldb: $t s, $(rate "$records" "$t") records/s" | tee -a "$rundir/results"
t=$(timed export-leveldb-gz "$ctl" export -store leveldb -storeaddr "$rundir/leveldb" -o "$rundir/again.jsonl.gz")
echo "export from leveldb (.gz): $t s, $(rate "$records" "$t") records/s" | tee -a "$rundir/results"
# Bolt commits flush to disk: a page of creates is one commit.
t=$(timed import-bolt "$ctl" import -store bolt -storeaddr "$rundir/bolt.db" -i "$rundir/users.jsonl" -threads "$threads")
echo "import into bolt: $t s, $(rate "$records" "$t") records/s" | tee -a "$rundir/results"

rport=$(freePort)
redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
  --logfile "$rundir/redis.log" --dir "$rundir" </dev/null >/dev/null 2>&1 &
pids+=($!)
waitPort "$rport"
# The bound: SET over 50 connections one at a time, and pipelined 16 deep.
for p in 1 16; do
  r=$(redis-benchmark -h 127.0.0.1 -p "$rport" -t set -n 1000000 -r 1000000 -c 50 -P "$p" -q 2>/dev/null |
    tr '\r' '\n' | grep -E '^SET:' | tail -1 | awk '{print $2}')
  echo "redis-benchmark SET, 50 connections, pipeline $p: $r requests/s" | tee -a "$rundir/results"
done
redis-cli -p "$rport" flushall >/dev/null 2>&1 || true
t=$(timed copy-bolt-redis "$ctl" copy -from-store bolt -from-addr "$rundir/bolt.db" -to-store redis \
  -to-addr "127.0.0.1:$rport" -threads "$threads")
echo "copy bolt -> redis ($threads writers): $t s, $(rate "$records" "$t") records/s" | tee -a "$rundir/results"

mport=$(freePort)
mcuser=()
[ "$(id -u)" -ne 0 ] || mcuser=(-u nobody)
memcached -l 127.0.0.1 -p "$mport" -U 0 -m 2048 "${mcuser[@]}" >"$rundir/memcached.log" 2>&1 &
pids+=($!)
waitPort "$mport"
t=$(timed copy-leveldb-memcache "$ctl" copy -from-store leveldb -from-addr "$rundir/leveldb" -to-store memcache \
  -to-addr "127.0.0.1:$mport" -threads "$threads")
echo "copy leveldb -> memcache ($threads writers): $t s, $(rate "$records" "$t") records/s" | tee -a "$rundir/results"
t=$(timed export-memcache "$ctl" export -store memcache -storeaddr "127.0.0.1:$mport" -o "$rundir/memcache.jsonl")
echo "export from memcache: $t s, $(rate "$records" "$t") records/s" | tee -a "$rundir/results"
for f in "$rundir"/*.log; do grep -h -E '^(copy|import|export):' "$f" || true; done
