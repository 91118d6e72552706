#!/usr/bin/env bash
# Test server for the "mongo" store kind: the MongoDB wire-protocol fixture
# (tests/mongo_fixture/fixture.py) with one user on "admin" and a random
# password, on 127.0.0.1 with a free port. No MongoDB server is needed.
#   bash tests/servers/mongo.sh start RUNDIR
# writes the pid it started to RUNDIR/mongo.pid and prints the export lines
# TW_MONGO_ADDR, TW_MONGO_USER, TW_MONGO_PASS and TW_MONGO_FIXTURE on stdout.
set -euo pipefail

if [ "${1:-}" != start ] || [ -z "${2:-}" ]; then
  echo "usage: $0 start RUNDIR" >&2
  exit 2
fi
rundir=$2
mkdir -p "$rundir"
here=$(cd "$(dirname "$0")/../.." && pwd)

user=tarnwick
pass=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
portfile=$rundir/mongo-fixture.port
rm -f "$portfile"

# The password goes through the environment, not the command line.
TW_MONGO_FIXTURE_PASS=$pass /usr/bin/python3 "$here/tests/mongo_fixture/fixture.py" \
  --port 0 --port-file "$portfile" --user "$user" </dev/null >/dev/null 2>"$rundir/mongo-fixture.log" &
pid=$!
echo "$pid" >>"$rundir/mongo.pid"

for _ in $(seq 100); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "mongo fixture exited before it listened" >&2
    tail -20 "$rundir/mongo-fixture.log" >&2 || true
    exit 1
  fi
  [ -s "$portfile" ] && break
  sleep 0.1
done
if [ ! -s "$portfile" ]; then
  echo "mongo fixture did not listen" >&2
  tail -20 "$rundir/mongo-fixture.log" >&2 || true
  exit 1
fi
port=$(cat "$portfile")
echo "mongo wire fixture on 127.0.0.1:$port (pid $pid)" >&2

echo "export TW_MONGO_ADDR=127.0.0.1:$port"
echo "export TW_MONGO_USER=$user"
echo "export TW_MONGO_PASS=$pass"
echo "export TW_MONGO_FIXTURE=1"
