#!/usr/bin/env bash
# The S3-compatible test server: @20minutes/s3rver (pinned in
# tests/package.json), installed into tests/node_modules when missing.
#
#   bash tests/servers/s3rver.sh start RUNDIR
#
# starts it on 127.0.0.1 with a free port and a data directory under RUNDIR,
# writes its pid to RUNDIR/s3rver.pid and prints the exports the tests read.
# Progress goes to standard error; standard output carries only the exports.
set -euo pipefail
tests=$(cd "$(dirname "$0")/.." && pwd)

[ "${1:-}" = start ] && [ -n "${2:-}" ] || { echo "usage: $0 start RUNDIR" >&2; exit 2; }
rundir=$2
mkdir -p "$rundir"

command -v node >/dev/null && command -v npm >/dev/null || {
  echo "s3rver: node and npm are needed (scripts/packages-test.txt)" >&2; exit 1; }

cli="$tests/node_modules/@20minutes/s3rver/lib/cli.js"
if [ ! -f "$cli" ]; then
  echo "s3rver: installing the npm packages in $tests" >&2
  if [ -f "$tests/package-lock.json" ]; then
    (cd "$tests" && npm ci --no-audit --no-fund) >&2
  else
    (cd "$tests" && npm install --no-audit --no-fund) >&2
  fi
fi
[ -f "$cli" ] || { echo "s3rver: $cli is missing after the install" >&2; exit 1; }

launch='require(process.argv[1]).parseAsync(process.argv).catch((e) => { console.error(e); process.exit(1) })'
port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

data="$rundir/s3rver-data"
log="$rundir/s3rver.log"
mkdir -p "$data"
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 30000))
  port_answers "$port" && continue
  # lib/cli.js only defines parseAsync (the package ships no bin script), so
  # it is called here with the argument vector it expects.
  node --openssl-legacy-provider -e "$launch" "$cli" -d "$data" -a 127.0.0.1 -p "$port" --no-vhost-buckets \
    </dev/null >>"$log" 2>&1 &
  pid=$!
  echo "$pid" >>"$rundir/s3rver.pid"
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    if port_answers "$port"; then
      echo "s3rver: listening on 127.0.0.1:$port (pid $pid)" >&2
      echo "export TW_S3_ENDPOINT=127.0.0.1:$port"
      echo "export TW_S3_ACCESS_KEY=S3RVER"
      echo "export TW_S3_SECRET_KEY=S3RVER"
      exit 0
    fi
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  echo "s3rver: did not come up on port $port (attempt $attempt)" >&2
done
echo "s3rver: failed to start; its log:" >&2
cat "$log" >&2 || true
exit 1
