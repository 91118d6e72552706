#!/usr/bin/env bash
# deploy/nginx/tarnwick-auth.conf as written, in front of a real tarnwick:
# Debian's nginx on free ports of 127.0.0.1 runs the example, with its three
# addresses pointed at this test's tarnwick, at an application (a second
# nginx server that answers with the headers it received) and at a free
# front port. Checks allow, deny, missing and unusable identities, and that
# the application gets the access value and not a client's forgery.
#   bash tests/proxy/nginx_auth_test.sh TARNWICK_BINARY
# Exits 77 (skipped) when nginx is not installed, unless TW_REQUIRE_SERVERS=1.
set -euo pipefail
bin=${1:?usage: $0 TARNWICK_BINARY}
here=$(cd "$(dirname "$0")" && pwd)
example=$here/../../deploy/nginx/tarnwick-auth.conf

source "$here/lib.sh"
proxy_test_setup proxy curl python3

hold_ports 3 "$dir/ports"
read -r tw_port app_port front_port <"$dir/ports"

env -u TARNWICK_ADMIN_ADDR PORT=$tw_port STORE=map TARNWICK_ACCESS_HEADER=X-Tarnwick-Access \
  "$bin" >"$dir/tarnwick.log" 2>&1 &
tw_pid=$!
pids+=($tw_pid)
wait_port tarnwick "$tw_port" "$tw_pid" "$dir/tarnwick.log"

# The example with its addresses replaced; each must be there to replace.
for addr in 127.0.0.1:23456 127.0.0.1:8080 "listen 127.0.0.1:8000;"; do
  grep -qF "$addr" "$example" || { echo "the example no longer holds $addr" >&2; exit 1; }
done
sed -e "s/127\.0\.0\.1:23456/127.0.0.1:$tw_port/" -e "s/127\.0\.0\.1:8080/127.0.0.1:$app_port/" \
    -e "s/listen 127\.0\.0\.1:8000;/listen 127.0.0.1:$front_port;/" "$example" >"$dir/tarnwick-auth.conf"
{
  nginx_conf_head
  cat <<CONF
    include $dir/tarnwick-auth.conf;
    # The application: answers with what it was handed.
    server {
        listen 127.0.0.1:$app_port;
        location / {
            default_type text/plain;
            return 200 "app user=\$http_x_user access=\$http_x_tarnwick_access\n";
        }
    }
}
CONF
} >"$dir/nginx.conf"
"$nginx" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" -t -q
"$nginx" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" >"$dir/nginx.out" 2>&1 &
pids+=($!)
wait_port nginx "$front_port" "${pids[-1]}" "$dir/error.log"

fails=0
front() { # curl args...: prints "STATUS BODY"
  curl -sS -o "$dir/resp" -w '%{http_code}' "$@" "http://127.0.0.1:$front_port/some/page?x=1" >"$dir/code"
  printf '%s %s' "$(cat "$dir/code")" "$(cat "$dir/resp")"
}
expect() { # name want got
  if [ "$2" = "$3" ]; then echo "ok   $1"
  else echo "FAIL $1: want [$2], got [$3]" >&2; fails=$((fails + 1)); fi
}

code=$(curl -sS -o /dev/null -w '%{http_code}' -d username=alice "http://127.0.0.1:$tw_port/users/submit")
expect "register alice" 200 "$code"
access=$(curl -sS "http://127.0.0.1:$tw_port/authorize/alice")
[[ $access =~ ^[0-9a-f-]{36}$ ]] || { echo "no access value from tarnwick: [$access]" >&2; exit 1; }

expect "registered user allowed, access value passed on" "200 app user=alice access=$access" \
  "$(front -H 'X-User: alice')"
expect "a client's own access header is replaced" "200 app user=alice access=$access" \
  "$(front -H 'X-User: alice' -H 'X-Tarnwick-Access: forged')"
expect "POST allowed the same way" "200 app user=alice access=$access" \
  "$(front -H 'X-User: alice' -d 'a=b')"
got=$(front -H 'X-User: mallory'); expect "unregistered user denied" 403 "${got%% *}"
for bad in "" "." ".." "a/../alice" "alice?x" "al ice" "%61lice"; do
  got=$(front -H "X-User: $bad"); expect "identity [$bad] refused by nginx" 401 "${got%% *}"
done
got=$(front); expect "no X-User header" 401 "${got%% *}"

# tarnwick down: the proxy fails closed.
kill "$tw_pid"; wait "$tw_pid" 2>/dev/null || true
got=$(front -H 'X-User: alice'); expect "tarnwick unreachable" 500 "${got%% *}"

if [ "$fails" -gt 0 ]; then
  echo "--- nginx error log" >&2; tail -20 "$dir/error.log" >&2
  exit 1
fi
