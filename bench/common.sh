# Pieces the benchmarks share; sourced, not run. A script that uses it
# sets here (the bench directory) and root (the tree) first, and the
# settings a piece names (BUILD, CORES, WRK_THREADS, WRK_CORES, ...), then
# calls benchRunDir once before it starts anything.

# Checks that each named binary is built in $BUILD (under the tree unless
# absolute), whose path goes to $bindir; else ends the script, naming the
# targets to build.
benchBinaries() {  # name...
  bindir=${BUILD:-build}
  [[ $bindir == /* ]] || bindir="$root/$bindir"
  local name
  for name in "$@"; do
    [ -x "$bindir/$name" ] ||
      { echo "missing $bindir/$name: cmake -DTARNWICK_BENCH=ON, then build the targets $*" >&2; exit 1; }
  done
}

# Ends the script unless every tool is installed.
requireTools() {  # tool...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool: bash scripts/deps.sh bench" >&2; exit 1; }
  done
}

# A port on 127.0.0.1 that nothing listens on now.
freePort() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# True when something answers on 127.0.0.1:port.
portTaken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Ends the script when one of the ports is taken; hint names the settings.
requireFreePorts() {  # hint port...
  local hint=$1 p
  shift
  for p in "$@"; do
    if portTaken "$p"; then
      echo "port $p on 127.0.0.1 is taken; set $hint to free ports" >&2
      exit 1
    fi
  done
}

# The number of CPUs in a taskset list such as "0-3,6".
cpuCount() {
  local n=0 part parts
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}

# Makes $rundir (named after $1) and $pids: at exit every pid in $pids is
# killed and reaped and the run directory removed (kept with KEEP=1).
benchRunDir() {
  rundir=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  pids=()
  trap benchCleanup EXIT
  trap 'exit 130' INT TERM
}
benchCleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${KEEP:-}" ]; then echo "run directory kept: $rundir" >&2; else rm -rf "$rundir"; fi
}

# Waits until port answers, at most TRIES (default 100) times 50 ms; else
# ends the script, keeping the run directory for its logs.
waitPort() {  # port [tries]
  local i
  for i in $(seq "${2:-100}"); do
    portTaken "$1" && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1; see $rundir" >&2
  KEEP=1
  exit 1
}

# Makes a certificate for the run ($rundir/cert.pem, key $rundir/key.pem,
# P-256, for localhost and 127.0.0.1) and sets tlsEnv to the settings that
# make tarnwick serve TLS on it.
benchCert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$rundir/key.pem" \
    -out "$rundir/cert.pem" -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
  tlsEnv=(TARNWICK_TLS_CERT="$rundir/cert.pem" TARNWICK_TLS_KEY="$rundir/key.pem")
}

# writeNginxConf with TLS on nginx's listener, on the run's certificate
# (benchCert): TLS 1.2 and 1.3 and the server's cipher order, nginx's
# defaults otherwise (ssl_session_cache off, as tarnwick's cache is
# OpenSSL's own).
writeNginxTlsConf() {  # [sed argument...]
  writeNginxConf "$@" -e "s|listen 127.0.0.1:$NGINX_PORT backlog=4096;|listen 127.0.0.1:$NGINX_PORT ssl backlog=4096;\n    ssl_certificate $rundir/cert.pem;\n    ssl_certificate_key $rundir/key.pem;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_prefer_server_ciphers on;|"
  grep -q "ssl_certificate " "$rundir/nginx.conf" || { echo "nginx.conf.in: no listen line to give TLS" >&2; exit 1; }
}

# Starts $bindir/tarnwick (or the binary in $twBinary, under the command in
# the array twWrap when that is set) on CORES with the settings given
# (NAME=value words; PORT among them), no store setting inherited from the
# caller's environment, its standard error appended to log; $svcPid is its
# pid (also in $pids). The caller waits for its port.
startTarnwick() {  # log setting...
  local log=$1
  shift
  env -u STORE -u STOREADDR -u STOREUSER -u STOREPASS "$@" taskset -c "$CORES" ${twWrap[@]+"${twWrap[@]}"} \
    "${twBinary:-$bindir/tarnwick}" 2>>"$log" &
  svcPid=$!
  pids+=("$svcPid")
}
# Stops the service that startTarnwick started last.
stopTarnwick() {
  kill "$svcPid"
  wait "$svcPid" 2>/dev/null || true
}

# The store servers, on SERVER_CORES where that is set, files and logs in
# $rundir; each waits until it answers. redis-server keeps nothing on disk.
serverPin() { pin=(); [ -z "${SERVER_CORES:-}" ] || pin=(taskset -c "$SERVER_CORES"); }
startRedis() {  # port
  local pin
  serverPin
  "${pin[@]}" redis-server --bind 127.0.0.1 --port "$1" --save "" --appendonly no --daemonize no \
    --dir "$rundir" --logfile "$rundir/redis-$1.log" </dev/null >/dev/null 2>&1 &
  pids+=($!)
  waitPort "$1" 200
}
# memcached runs as nobody when the script runs as root.
startMemcached() {  # port [memcached option...]
  local port=$1 pin user=()
  shift
  serverPin
  [ "$(id -u)" -ne 0 ] || user=(-u nobody)
  "${pin[@]}" memcached -l 127.0.0.1 -p "$port" -U 0 "${user[@]}" "$@" >"$rundir/memcached-$port.log" 2>&1 &
  pids+=($!)
  waitPort "$port" 200
}

# Writes $rundir/nginx.conf from nginx.conf.in: one worker per CPU of
# CORES, listening on NGINX_PORT; further sed arguments edit it more.
writeNginxConf() {  # [sed argument...]
  sed -e "s|@RUNDIR@|$rundir|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@WORKERS@|$(cpuCount "$CORES")|g" "$@" \
    "$here/nginx.conf.in" >"$rundir/nginx.conf"
}

# Starts nginx on CORES from $rundir/nginx.conf and waits for both servers'
# ports.
startNginx() {
  taskset -c "$CORES" nginx -p "$rundir" -e "$rundir/nginx-error.log" -c "$rundir/nginx.conf" &
  pids+=($!)
  waitPort "$TW_PORT"
  waitPort "$NGINX_PORT"
}

# startNginx, then registers and authorizes the user the authorize route
# asks for ($user) at base (tarnwick's "http(s)://127.0.0.1:port").
startNginxAndUser() {  # base
  startNginx
  user=benchuser
  curl -sfk -o /dev/null -d "username=$user" "$1/users/submit"
  local access
  access=$(curl -sfk "$1/authorize/$user")
  [ ${#access} -eq 36 ] || { echo "authorize gave '$access'" >&2; exit 1; }
}

# One wrk run against url; prints "RESULT rps p50 p99 badstatus sockerrors".
# The submit route posts new names (runid keeps them apart between runs),
# every other route is a GET.
wrkRoute() {  # url route conns duration runid
  local url=$1 route=$2 conns=$3 dur=$4 runid=$5 threads=$WRK_THREADS
  [ "$conns" -lt "$threads" ] && threads=$conns
  if [ "$route" = submit ]; then
    taskset -c "$WRK_CORES" wrk -t"$threads" -c"$conns" -d"$dur" -s "$here/submit.lua" "$url" -- "$runid" |
      grep '^RESULT'
  else
    taskset -c "$WRK_CORES" wrk -t"$threads" -c"$conns" -d"$dur" -s "$here/get.lua" "$url" | grep '^RESULT'
  fi
}
