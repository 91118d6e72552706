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
requireTools redis-server redis-benchmark memcached python3
benchRunDir tarnwick-ctl-bench
# Runs a command over the records, its standard error kept beside the run
# in name.log, and prints what it took (seconds, records/s), or that it
# failed, with the last line it wrote.
measure() {  # label name command...
  local label=$1 name=$2 start end
  shift 2
  start=$(date +%s.%N)
  if "$@" 2>"$rundir/$name.log"; then
    end=$(date +%s.%N)
    python3 -c 'import sys; t = float(sys.argv[3]) - float(sys.argv[2]); print(f"{sys.argv[1]}: {t:.2f} s, {int(sys.argv[4]) / t:,.0f} records/s")' \
      "$label" "$start" "$end" "$records"
  else
    echo "$label: FAILED ($(tail -1 "$rundir/$name.log"))"
  fi | tee -a "$rundir/results"
}

records=$((users * 3))
echo "== $users users, $records records; run directory $rundir" >&2
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$rundir/results"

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

measure "import into leveldb" import-leveldb "$ctl" import -store leveldb -storeaddr "$rundir/leveldb" -i "$rundir/users.jsonl" -threads "$threads"
measure "export from leveldb" export-leveldb "$ctl" export -store leveldb -storeaddr "$rundir/leveldb" -o "$rundir/again.jsonl"
measure "export from leveldb (.gz)" export-leveldb-gz "$ctl" export -store leveldb -storeaddr "$rundir/leveldb" -o "$rundir/again.jsonl.gz"
# Bolt commits flush to disk: a page of creates is one commit.
measure "import into bolt" import-bolt "$ctl" import -store bolt -storeaddr "$rundir/bolt.db" -i "$rundir/users.jsonl" -threads "$threads"

rport=$(freePort)
startRedis "$rport"
# The bound: SET over 50 connections one at a time, and pipelined 16 deep.
for p in 1 16; do
  r=$(redis-benchmark -h 127.0.0.1 -p "$rport" -t set -n 1000000 -r 1000000 -c 50 -P "$p" -q 2>/dev/null |
    tr '\r' '\n' | grep -E '^SET:' | tail -1 | awk '{print $2}')
  echo "redis-benchmark SET, 50 connections, pipeline $p: $r requests/s" | tee -a "$rundir/results"
done
redis-cli -p "$rport" flushall >/dev/null 2>&1 || true
measure "copy bolt -> redis ($threads writers)" copy-bolt-redis "$ctl" copy -from-store bolt -from-addr "$rundir/bolt.db" -to-store redis \
  -to-addr "127.0.0.1:$rport" -threads "$threads"

mport=$(freePort)
startMemcached "$mport" -m 2048
measure "copy leveldb -> memcache ($threads writers)" copy-leveldb-memcache "$ctl" copy -from-store leveldb -from-addr "$rundir/leveldb" -to-store memcache \
  -to-addr "127.0.0.1:$mport" -threads "$threads"
measure "export from memcache" export-memcache "$ctl" export -store memcache -storeaddr "127.0.0.1:$mport" -o "$rundir/memcache.jsonl"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$rundir/results"
for f in "$rundir"/*.log; do grep -h -E '^(copy|import|export):' "$f" || true; done
