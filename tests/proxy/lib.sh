# Helpers of the proxy tests, sourced.

# Finds nginx ($nginx) beside the other tools named, or ends the test: 77
# (skipped), 1 under TW_REQUIRE_SERVERS=1. Then makes $dir, the test's
# directory, and $pids, its background processes: at exit each is killed
# and reaped and $dir removed.
proxy_test_setup() { # name tools...
  local name=$1 need
  shift
  nginx=$(command -v nginx || true)
  [ -z "$nginx" ] && [ -x /usr/sbin/nginx ] && nginx=/usr/sbin/nginx
  for need in "$@"; do
    command -v "$need" >/dev/null || nginx=
  done
  if [ -z "$nginx" ]; then
    echo "the test needs nginx (Debian package nginx-light) and $*" >&2
    [ "${TW_REQUIRE_SERVERS:-}" = 1 ] && exit 1
    exit 77
  fi
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-$name.XXXXXX")
  pids=()
  trap proxy_test_cleanup EXIT
}
proxy_test_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}

# count free ports of 127.0.0.1, written to file and held by a helper for
# the whole test: each stays bound (SO_REUSEADDR, not listening) so that no
# test program running beside this one and no outgoing connection takes it
# before tarnwick or nginx, which both set SO_REUSEADDR too, bind it.
hold_ports() { # count file
  python3 -c '
import os, signal, socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    held.append(s)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(" ".join(str(s.getsockname()[1]) for s in held) + "\n")
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
signal.pause()
' "$1" "$2" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$2" ] && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "could not reserve free ports" >&2
  return 1
}
source "$(dirname "${BASH_SOURCE[0]}")/../lib/ports.sh"

# The head of a test's nginx.conf: one process in the foreground, its files
# in $dir; the caller writes its servers and the closing brace of http.
nginx_conf_head() {
  cat <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log info;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
CONF
}
