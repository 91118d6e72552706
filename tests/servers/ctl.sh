#!/usr/bin/env bash
# Test servers of the tool's own: a second set of every network store's
# servers, so that the copy table (tests/ctl) reads stores that hold only
# its own records (a copy takes a whole store, and the shared servers hold
# every other test's records too). Each kind gets servers of its own:
# redis and dynomite one redis-server each (nutcracker has no SCAN), memcache
# one memcached, memcachecluster three, mongo a fixture, minio an s3rver.
#   bash tests/servers/ctl.sh start RUNDIR
# writes the pids it started to RUNDIR/ctl.pid and prints the export lines
# TW_CTL_REDIS_ADDR, TW_CTL_REDIS_PASS, TW_CTL_DYNOMITE_ADDR,
# TW_CTL_DYNOMITE_PASS, TW_CTL_MEMCACHE_ADDR, TW_CTL_CLUSTER_ADDRS,
# TW_CTL_MONGO_ADDR, TW_CTL_MONGO_USER, TW_CTL_MONGO_PASS, TW_CTL_S3_ENDPOINT,
# TW_CTL_S3_ACCESS_KEY and TW_CTL_S3_SECRET_KEY on stdout.
set -euo pipefail

if [ "${1:-}" != start ] || [ -z "${2:-}" ]; then
  echo "usage: $0 start RUNDIR" >&2
  exit 2
fi
rundir=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$rundir"

# Starts one of the shared server scripts in a directory of its own and
# prints its export lines; its pids join RUNDIR/ctl.pid so that the test
# script stops them with the others.
sub() { # script name
  local dir=$rundir/ctl-$2
  mkdir -p "$dir"
  local lines rc=0
  lines=$(bash "$here/$1" start "$dir") || rc=$?
  cat "$dir"/*.pid >>"$rundir/ctl.pid" 2>/dev/null || true
  [ "$rc" = 0 ] || exit "$rc"
  echo "$lines"
}

eval "$(sub redis.sh redis)"
echo "export TW_CTL_REDIS_ADDR=$TW_REDIS_ADDR"
echo "export TW_CTL_REDIS_PASS=$TW_REDIS_PASS"
eval "$(sub redis.sh dynomite)"
echo "export TW_CTL_DYNOMITE_ADDR=$TW_REDIS_ADDR"
echo "export TW_CTL_DYNOMITE_PASS=$TW_REDIS_PASS"
eval "$(sub memcached.sh memcache)"
echo "export TW_CTL_MEMCACHE_ADDR=${TW_MEMCACHE_ADDRS%%,*}"
eval "$(sub memcached.sh cluster)"
echo "export TW_CTL_CLUSTER_ADDRS=$TW_MEMCACHE_ADDRS"
eval "$(sub mongo.sh mongo)"
echo "export TW_CTL_MONGO_ADDR=$TW_MONGO_ADDR"
echo "export TW_CTL_MONGO_USER=$TW_MONGO_USER"
echo "export TW_CTL_MONGO_PASS=$TW_MONGO_PASS"
eval "$(sub s3rver.sh s3)"
echo "export TW_CTL_S3_ENDPOINT=$TW_S3_ENDPOINT"
echo "export TW_CTL_S3_ACCESS_KEY=$TW_S3_ACCESS_KEY"
echo "export TW_CTL_S3_SECRET_KEY=$TW_S3_SECRET_KEY"
