# Pieces the HTTP benchmarks share; sourced, not run. A script that uses it
# sets WRK_THREADS, WRK_CORES and here (the bench directory) first, then
# calls benchRunDir once before it starts anything.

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

# Starts nginx on CORES from $rundir/nginx.conf, waits for both servers
# ports, and registers and authorizes the user the authorize route asks for
# ($user) at base (tarnwick's "http(s)://127.0.0.1:port").
startNginxAndUser() {  # base
  taskset -c "$CORES" nginx -p "$rundir" -e "$rundir/nginx-error.log" -c "$rundir/nginx.conf" &
  pids+=($!)
  waitPort "$TW_PORT"
  waitPort "$NGINX_PORT"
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
