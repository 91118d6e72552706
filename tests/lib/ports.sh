# Port helpers of the test scripts, sourced.

# A port of 127.0.0.1 that nothing is bound to now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Whether something accepts a TCP connection on 127.0.0.1:port.
port_answers() { # port
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Waits until the process pid listens on 127.0.0.1:port, for up to 10 s of
# polls; fails at once, showing logfile when one is named, if the process
# ends first.
wait_port() { # name port pid [logfile]
  for _ in $(seq 100); do
    if ! kill -0 "$3" 2>/dev/null; then
      if [ -n "${4:-}" ]; then
        echo "$1 exited before it listened on 127.0.0.1:$2:" >&2
        cat "$4" >&2
      else
        echo "$1 exited before it listened on 127.0.0.1:$2" >&2
      fi
      return 1
    fi
    if port_answers "$2"; then return 0; fi
    sleep 0.1
  done
  echo "$1 did not listen on 127.0.0.1:$2" >&2
  return 1
}
