#!/usr/bin/env bash
# Test servers for the Redis-protocol store kinds: one redis-server with a
# random password and no persistence, and nutcracker in front of it, both on
# 127.0.0.1 with free ports.
#   bash tests/servers/redis.sh start RUNDIR
# writes the pids it started to RUNDIR/redis.pid and prints the export lines
# TW_REDIS_ADDR, TW_REDIS_PASS and TW_NUTCRACKER_ADDR on stdout.
set -euo pipefail

if [ "${1:-}" != start ] || [ -z "${2:-}" ]; then
  echo "usage: $0 start RUNDIR" >&2
  exit 2
fi
rundir=$2
mkdir -p "$rundir"
pidfile=$rundir/redis.pid

source "$(dirname "$0")/../lib/ports.sh"

pass=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
redis_port=$(free_port)
nut_port=$(free_port)
stats_port=$(free_port)
while [ "$nut_port" = "$redis_port" ]; do nut_port=$(free_port); done
while [ "$stats_port" = "$redis_port" ] || [ "$stats_port" = "$nut_port" ]; do stats_port=$(free_port); done

# The password goes into files only readable here, not onto command lines.
umask 077
cat >"$rundir/redis.conf" <<CONF
bind 127.0.0.1
port $redis_port
requirepass $pass
save ""
appendonly no
daemonize no
dir $rundir
logfile $rundir/redis-server.log
CONF
redis-server "$rundir/redis.conf" </dev/null >/dev/null 2>&1 &
redis_pid=$!
echo "$redis_pid" >>"$pidfile"
wait_port redis-server "$redis_port" "$redis_pid" || { tail -20 "$rundir/redis-server.log" >&2 || true; exit 1; }
echo "redis-server on 127.0.0.1:$redis_port (pid $redis_pid)" >&2

cat >"$rundir/nutcracker.yml" <<CONF
tarnwick:
  listen: 127.0.0.1:$nut_port
  redis: true
  redis_auth: $pass
  hash: fnv1a_64
  distribution: ketama
  auto_eject_hosts: false
  servers:
   - 127.0.0.1:$redis_port:1
CONF
nutcracker -c "$rundir/nutcracker.yml" -a 127.0.0.1 -s "$stats_port" -o "$rundir/nutcracker.log" </dev/null >/dev/null 2>&1 &
nut_pid=$!
echo "$nut_pid" >>"$pidfile"
wait_port nutcracker "$nut_port" "$nut_pid" || { tail -20 "$rundir/nutcracker.log" >&2 || true; exit 1; }
echo "nutcracker on 127.0.0.1:$nut_port in front of it (pid $nut_pid)" >&2

echo "export TW_REDIS_ADDR=127.0.0.1:$redis_port"
echo "export TW_REDIS_PASS=$pass"
echo "export TW_NUTCRACKER_ADDR=127.0.0.1:$nut_port"
