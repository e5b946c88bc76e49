#!/usr/bin/env bash
# Runs the Beast adapter on a free port: login, check with and without the
# token, logout, check again.
#   beast_adapter_test.sh <beast_adapter binary>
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

token=$(curl -s -X POST "$url/login?user_id=1000")
[ -n "$token" ] || { echo "login gave no token" >&2; exit 1; }
expect 200 1000 -H "token: $token" "$url/check"
expect 200 1000 -H "Authorization: Bearer $token" "$url/check"
expect 200 1000 --cookie "token=$token" "$url/check"
expect 200 1000 "$url/check?token=$token"
expect 200 1000 "$url/check?x=%41&token=$token"
expect 401 "not logged in" "$url/check"
expect 401 "not logged in" -H "token: nonsense" "$url/check"
expect 200 "logged out" -X POST -H "token: $token" "$url/logout"
expect 401 "not logged in" -H "token: $token" "$url/check"
echo "beast adapter: ok"
