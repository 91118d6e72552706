# Helpers of the proxy tests, sourced with $pids (an array of the test's
# background processes, killed at its end) defined.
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
wait_port() { # name port pid logfile
  for _ in $(seq 100); do
    if ! kill -0 "$3" 2>/dev/null; then
      echo "$1 exited before it listened on 127.0.0.1:$2:" >&2
      cat "$4" >&2
      return 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$1 did not listen on 127.0.0.1:$2" >&2
  return 1
}
