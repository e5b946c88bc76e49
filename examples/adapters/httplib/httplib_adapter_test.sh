#!/usr/bin/env bash
# Runs the cpp-httplib adapter on a free port: a guarded route without a
# token (401), with the token in each place it is read (200), after a
# logout (401); a login on a named device.
#   httplib_adapter_test.sh <httplib_adapter binary>
set -euo pipefail
source "$(dirname "$0")/../adapter_test_lib.sh" "$1"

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
