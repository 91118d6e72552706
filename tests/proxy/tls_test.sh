#!/usr/bin/env bash
# tarnwick serving TLS on its service port and its management port, with
# real clients: curl, openssl s_client, Python's ssl, and Debian's nginx
# proxying to it with proxy_ssl_verify on. The certificates are made here at
# run time (tests/support/make_certs.sh). Checks the pairs that stop the
# start (exit 2, naming the file), the protocol versions, ALPN, session
# tickets, the server's cipher order, the close of a plain-HTTP request and
# of a silent client, the reload on SIGHUP, and over TLS: a large form,
# pipelined requests and a client that reads its answers late.
#   bash tests/proxy/tls_test.sh TARNWICK_BINARY
# Exits 77 (skipped) when nginx or openssl is not installed, unless
# TW_REQUIRE_SERVERS=1.
set -euo pipefail
bin=${1:?usage: $0 TARNWICK_BINARY}
here=$(cd "$(dirname "$0")" && pwd)

source "$here/lib.sh"
proxy_test_setup tls curl python3 openssl ss
bash "$here/../support/make_certs.sh" "$dir"

fails=0
expect() { # name want got
  if [ "$2" = "$3" ]; then echo "ok   $1"
  else echo "FAIL $1: want [$2], got [$3]" >&2; fails=$((fails + 1)); fi
}
contains() { # name needle haystack
  if [[ $3 == *"$2"* ]]; then echo "ok   $1"
  else echo "FAIL $1: no [$2] in [${3:0:2000}]" >&2; fails=$((fails + 1)); fi
}

hold_ports 4 "$dir/ports"
read -r tw_port admin_port front_port bad_port <"$dir/ports"

# Pairs that stop the start: exit 2, the file named, nothing of a key.
key_line=$(sed -n 2p "$dir/leaf.key")
while IFS='|' read -r what cert key want; do
  set +e
  out=$(env -u TARNWICK_ADMIN_ADDR PORT=$bad_port STORE=map TARNWICK_TLS_CERT="$cert" TARNWICK_TLS_KEY="$key" \
    timeout 20 "$bin" 2>&1)
  status=$?
  set -e
  expect "start with $what: exit 2" 2 "$status"
  contains "start with $what: says why" "$want" "$out"
  if [[ $out == *"$key_line"* || $out == *BEGIN* ]]; then
    echo "FAIL start with $what: key material in the output" >&2; fails=$((fails + 1))
  fi
done <<CASES
a missing certificate|$dir/missing.pem|$dir/leaf.key|TARNWICK_TLS_CERT $dir/missing.pem: cannot read
a file that is no certificate|$dir/junk.pem|$dir/leaf.key|TARNWICK_TLS_CERT $dir/junk.pem: not a PEM certificate chain
a key of another certificate|$dir/leaf.pem|$dir/other.key|TARNWICK_TLS_KEY $dir/other.key: does not match the certificate
a key under a passphrase|$dir/leaf.pem|$dir/locked.key|TARNWICK_TLS_KEY $dir/locked.key: not a PEM private key
a certificate without its key|$dir/leaf.pem||TARNWICK_TLS_KEY is not set
CASES
set +e
out=$(env -u TARNWICK_ADMIN_ADDR PORT=$bad_port STORE=map TARNWICK_ADMIN_TLS_CERT="$dir/leaf.pem" \
  TARNWICK_ADMIN_TLS_KEY="$dir/leaf.key" timeout 20 "$bin" 2>&1)
status=$?
set -e
expect "management TLS without a management port: exit 2" 2 "$status"

# The served pair is a copy, replaced for the reload below.
cp "$dir/chain.pem" "$dir/served.pem"
cp "$dir/leaf.key" "$dir/served.key"
PORT=$tw_port STORE=map TARNWICK_LISTEN_HOST=127.0.0.1 TARNWICK_ADMIN_ADDR=127.0.0.1:$admin_port \
  TARNWICK_TLS_CERT="$dir/served.pem" TARNWICK_TLS_KEY="$dir/served.key" \
  TARNWICK_ADMIN_TLS_CERT="$dir/leaf.pem" TARNWICK_ADMIN_TLS_KEY="$dir/leaf.key" \
  "$bin" >"$dir/tarnwick.log" 2>&1 &
tw_pid=$!
pids+=($tw_pid)
wait_port tarnwick "$tw_port" "$tw_pid" "$dir/tarnwick.log"
wait_port tarnwick-admin "$admin_port" "$tw_pid" "$dir/tarnwick.log"

# curl, verifying against the test CA by name and by address.
tls="https://localhost:$tw_port"
code=$(curl -sS --cacert "$dir/ca.pem" -o /dev/null -w '%{http_code} %{http_version}' -d username=alice "$tls/users/submit")
expect "curl: register over TLS, HTTP/1.1" "200 1.1" "$code"
access=$(curl -sS --cacert "$dir/ca.pem" "$tls/authorize/alice")
[[ $access =~ ^[0-9a-f-]{36}$ ]] || { echo "FAIL curl: no access value: [$access]" >&2; fails=$((fails + 1)); }
expect "curl: by address" "$access" "$(curl -sS --cacert "$dir/ca.pem" "https://127.0.0.1:$tw_port/authorize/alice")"
expect "curl: management port over TLS" "ok" "$(curl -sS --cacert "$dir/ca.pem" "https://localhost:$admin_port/livez")"
code=$(curl -s -o /dev/null -w '%{http_code}' "$tls/authorize/alice" || true)
expect "curl: an unknown issuer is refused by the client" "000" "$code"

# openssl s_client: versions, ALPN, tickets, cipher order.
sclient() { # args... (the handshake, then a close)
  echo | timeout 20 openssl s_client -connect "127.0.0.1:$tw_port" -servername localhost -CAfile "$dir/ca.pem" \
    -verify_return_error "$@" 2>&1 || true
}
contains "s_client: TLS 1.3" "New, TLSv1.3, Cipher is" "$(sclient -tls1_3)"
contains "s_client: TLS 1.2" "New, TLSv1.2, Cipher is" "$(sclient -tls1_2)"
contains "s_client: the chain verifies" "Verify return code: 0 (ok)" "$(sclient -tls1_3)"
# TLS 1.1 (which the client is allowed here): the server's protocol alert.
contains "s_client: TLS 1.1 refused by the server" "alert protocol version" \
  "$(sclient -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0')"
contains "s_client: ALPN http/1.1" "ALPN protocol: http/1.1" "$(sclient -alpn http/1.1)"
contains "s_client: ALPN h2,http/1.1 takes http/1.1" "ALPN protocol: http/1.1" "$(sclient -alpn h2,http/1.1)"
contains "s_client: ALPN h2 only: none" "No ALPN negotiated" "$(sclient -alpn h2)"
contains "s_client: a session ticket (TLS 1.2)" "TLS session ticket lifetime hint" \
  "$(sclient -tls1_2 -sess_out "$dir/sess")"
contains "s_client: the session resumes" "Reused, TLSv1.2" "$(sclient -tls1_2 -sess_in "$dir/sess")"
a=$(sclient -tls1_2 -cipher 'ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305' | grep -m1 'Cipher is')
b=$(sclient -tls1_2 -cipher 'ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256' | grep -m1 'Cipher is')
expect "s_client: the server's cipher order, whatever the client's" "$a" "$b"

# Python's ssl; a plain-HTTP request and a silent client on the TLS port;
# the reload, with a connection kept open across it.
python3 - "$tw_port" "$dir" "$tw_pid" "$admin_port" <<'PY' || fails=$((fails + 1))
import os, re, signal, socket, ssl, subprocess, sys, time
port, d, pid, admin = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
bad = 0
def check(name, ok, detail=""):
    global bad
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)), file=sys.stdout if ok else sys.stderr)
    bad += 0 if ok else 1
def conn(alpn=True, version=None, rcvbuf=None, at=None):
    ctx = ssl.create_default_context(cafile=d + "/ca.pem")
    if alpn: ctx.set_alpn_protocols(["http/1.1"])
    if version: ctx.minimum_version = ctx.maximum_version = version
    raw = socket.socket()
    if rcvbuf: raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    raw.settimeout(20)
    raw.connect(("127.0.0.1", at or port))
    return ctx.wrap_socket(raw, server_hostname="localhost")
def answers(s, n):
    got, data = [], b""
    def more():
        b = s.recv(65536)
        if not b: raise EOFError("closed after %d answers" % len(got))
        return b
    while len(got) < n:
        while b"\r\n\r\n" not in data: data += more()
        head, _, data = data.partition(b"\r\n\r\n")
        length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
        while len(data) < length: data += more()
        got.append((head.split(b" ")[1].decode(), data[:length].decode()))
        data = data[length:]
    return got
def get(target):
    return ("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % target).encode()
def ask(s, target):
    s.sendall(get(target))
    return answers(s, 1)[0]
def org(s):
    return dict(x[0] for x in s.getpeercert()["subject"]).get("organizationName")
s = conn()
check("python: ALPN http/1.1", s.selected_alpn_protocol() == "http/1.1", s.selected_alpn_protocol())
check("python: TLS 1.2 or 1.3", s.version() in ("TLSv1.2", "TLSv1.3"), s.version())
status, body = ask(s, "/authorize/alice")
check("python: authorized", status == "200" and len(body) == 36, (status, body))
status, _ = ask(s, "/authorize/nobody")
check("python: keep-alive, the next answer", status == "403", status)
s12 = conn(version=ssl.TLSVersion.TLSv1_2)
check("python: TLS 1.2 only", s12.version() == "TLSv1.2" and ask(s12, "/authorize/alice")[0] == "200", s12.version())
s12.close()

# A form of 200 kB, which comes in many records and many reads.
big = conn()
form = "username=bulk&pad=" + "x" * 200000
big.sendall(("POST /users/submit HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             "Content-Length: %d\r\n\r\n%s" % (len(form), form)).encode())
status = answers(big, 1)[0][0]
check("python: a form over many records", status == "200" and ask(big, "/authorize/bulk")[0] == "200", status)
big.close()

# Pipelined requests, many to a record: every answer, in order.
p = conn()
p.sendall(get("/authorize/alice") * 500 + get("/authorize/nobody") * 500)
try:
    got = answers(p, 1000)
except Exception as e:
    got = [(str(e), "")]
check("python: 1,000 pipelined requests", [a[0] for a in got] == ["200"] * 500 + ["403"] * 500
      and got[0][1] == body, (len(got), got[:1], got[-1:]))
p.close()
# Requests each in a record of its own, sent while the server reads and
# answers: however the records fall into the server's reads (several in
# one, a read served from those OpenSSL holds while more arrive), every
# request is answered; 50 connections of 1,000.
stalled = 0
for _ in range(50):
    c = conn()
    for _ in range(1000): c.send(get("/authorize/nobody"))
    try:
        stalled += [a[0] for a in answers(c, 1000)] != ["403"] * 1000
    except Exception:
        stalled += 1
    c.close()
check("python: 1,000 requests a record each, all answered (50 connections)", stalled == 0, "%d stalled" % stalled)
# Answers of 17 kB (the management port's metrics, two records each), 6.8
# MB in all, more than the server's socket can hold: the client, with a
# small receive buffer, reads none until the server's socket is full
# (ss: its queued bytes reach its send buffer, where a send fails with
# EAGAIN), so a write waits for the client, and each goes on where it
# stopped. Once the send has failed, the client's kernel still acks what
# was in flight to it (at most its small window), which frees that much of
# the queue without making the socket writable again: full is the queue
# within 64 KiB of the send buffer, which 6.8 MB cannot stay short of.
slow = conn(rcvbuf=4096, at=admin)
slow.sendall(get("/metrics") * 400)
def serverSocketFull():
    out = subprocess.run(["ss", "-tmnH", "state", "established",
                          "( sport = :%d and dport = :%d )" % (admin, slow.getsockname()[1])],
                         capture_output=True, text=True).stdout
    m = re.search(r"tb(\d+),.*w(\d+)", out)
    return m is not None and int(m.group(2)) + 65536 >= int(m.group(1))
full = False
for _ in range(6000):
    if serverSocketFull():
        full = True
        break
    time.sleep(0.01)
check("python: the server's writes to a slow reader wait", full)
try:
    got = answers(slow, 400)
except Exception as e:
    got = [(str(e), "")]
check("python: 400 pipelined metrics pages to a slow reader",
      len(got) == 400 and all(a[0] == "200" and a[1].startswith("# HELP") for a in got), (len(got), got[-1:]))
slow.close()

# A plain-HTTP request: closed at once, never answered, no hang.
p = socket.create_connection(("127.0.0.1", port), timeout=20)
p.sendall(b"GET /authorize/alice HTTP/1.1\r\nHost: x\r\n\r\n")
t = time.monotonic()
try:
    got = p.recv(4096)
except ConnectionResetError:
    got = b""
check("plain HTTP on the TLS port: closed", got == b"" and time.monotonic() - t < 5, got)
p.close()

# A client that never starts its handshake: closed by the handshake bound
# (10 s).
q = socket.create_connection(("127.0.0.1", port), timeout=30)
t = time.monotonic()
try:
    got = q.recv(1)
except ConnectionResetError:
    got = b""
took = time.monotonic() - t
check("silent client: closed by the handshake bound", got == b"" and 9 <= took < 25, took)
q.close()

def log():
    with open(d + "/tarnwick.log") as f: return [l for l in f if "reload (SIGHUP)" in l]
def hup():
    before = len(log())
    os.kill(pid, signal.SIGHUP)
    for _ in range(500):
        lines = log()
        if len(lines) > before: return lines[before:]
        time.sleep(0.02)
    return []
old = conn()
check("before the reload: the first pair", org(old) == "leaf", org(old))
# A certificate without its key: the pair in use stays.
os.replace(d + "/next.pem", d + "/served.pem")
lines = hup()
check("a bad pair: one line saying why", len(lines) == 1 and "keeps the TLS pair in use" in lines[0]
      and "does not match" in lines[0], lines)
n = conn()
check("a bad pair: new connections keep the old pair", org(n) == "leaf", org(n)); n.close()
os.replace(d + "/next.key", d + "/served.key")
lines = hup()
check("a good pair: one line", len(lines) == 1 and "serves new connections with" in lines[0] and "keeps" not in lines[0], lines)
n = conn()
check("a good pair: new connections get it", org(n) == "next", org(n))
check("a good pair: served", ask(n, "/authorize/alice")[0] == "200"); n.close()
check("the open connection keeps its pair and is served", ask(old, "/authorize/alice")[0] == "200")
check("the open connection: still the first pair", org(old) == "leaf", org(old))
old.close(); s.close()
sys.exit(1 if bad else 0)
PY

# nginx in front, verifying tarnwick's certificate against the test CA; a
# second location trusts another certificate only and must refuse.
{
  nginx_conf_head
  cat <<CONF
    server {
        listen 127.0.0.1:$front_port;
        location / {
            proxy_pass https://127.0.0.1:$tw_port;
            proxy_ssl_verify on;
            proxy_ssl_trusted_certificate $dir/ca.pem;
            proxy_ssl_name localhost;
            proxy_ssl_server_name on;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }
        location /untrusted/ {
            proxy_pass https://127.0.0.1:$tw_port/;
            proxy_ssl_verify on;
            proxy_ssl_trusted_certificate $dir/other.pem;
            proxy_ssl_name localhost;
            proxy_ssl_session_reuse off;  # a session resumed would skip the check
        }
    }
}
CONF
} >"$dir/nginx.conf"
cp "$dir/leaf.pem" "$dir/other.pem"  # a certificate that is no issuer of the served one
"$nginx" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" -t -q
"$nginx" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" >"$dir/nginx.out" 2>&1 &
pids+=($!)
wait_port nginx "$front_port" "${pids[-1]}" "$dir/error.log"
expect "nginx with proxy_ssl_verify: authorized" "$access" "$(curl -sS "http://127.0.0.1:$front_port/authorize/alice")"
expect "nginx with proxy_ssl_verify: denied" 403 \
  "$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$front_port/authorize/mallory")"
expect "nginx trusting another certificate: refused" 502 \
  "$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$front_port/untrusted/authorize/alice")"

kill -TERM "$tw_pid"
set +e
wait "$tw_pid"
status=$?
set -e
expect "orderly stop" 0 "$status"
if [ "$fails" -gt 0 ]; then
  echo "--- tarnwick log" >&2; tail -20 "$dir/tarnwick.log" >&2
  echo "--- nginx error log" >&2; tail -20 "$dir/error.log" >&2
  exit 1
fi
