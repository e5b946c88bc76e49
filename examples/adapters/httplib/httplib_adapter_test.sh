#!/usr/bin/env bash
# Runs the cpp-httplib adapter on a free port: a guarded route without a
# token (401), with the token in each place it is read (200), after a
# logout (401); a login on a named device.
#   httplib_adapter_test.sh <httplib_adapter binary>
set -euo pipefail
out=$(mktemp)
"$1" 0 >"$out" &
server=$!
trap 'kill $server 2>/dev/null || true; rm -f "$out"' EXIT
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the adapter did not start" >&2; exit 1; }
url=http://127.0.0.1:$port

expect() {  # expect <status> <body> curl-args...
  local status=$1 body=$2
  shift 2
  local got
  got=$(curl -s -w ' %{http_code}' "$@")
  if [ "$got" != "$body $status" ]; then
    echo "curl $*: got '$got', want '$body $status'" >&2
    exit 1
  fi
}

refusal='{"code":401,"message":"未登录"}'
expect 401 "$refusal" "$url/api/user"
# (httplib waits for the body of a POST without Content-Length: -d "" sends one)
token=$(curl -s -d "" "$url/login?user_id=1000")
[ -n "$token" ] || { echo "login gave no token" >&2; exit 1; }
expect 200 1000 -H "token: $token" "$url/api/user"
expect 200 1000 -H "Authorization: Bearer $token" "$url/api/user"
expect 200 1000 --cookie "theme=dark; token=$token" "$url/api/user"
expect 200 1000 "$url/api/user?token=$token"
expect 401 "$refusal" -H "token: nonsense" "$url/api/user"
expect 400 "invalid login id: not valid UTF-8" -d "" "$url/login?user_id=%FF"
phone=$(curl -s -d "" "$url/login?user_id=2000&device=phone")
expect 200 2000 -H "token: $phone" "$url/api/user"
expect 200 "logged out" -d "" -H "token: $token" "$url/logout"
expect 401 "$refusal" -H "token: $token" "$url/api/user"
expect 200 2000 -H "token: $phone" "$url/api/user"
echo "httplib adapter: ok"
