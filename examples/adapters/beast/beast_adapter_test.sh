#!/usr/bin/env bash
# Runs the Beast adapter on a free port: login, check with and without the
# token, logout, check again.
#   beast_adapter_test.sh <beast_adapter binary>
set -euo pipefail
source "$(dirname "$0")/../adapter_test_lib.sh" "$1"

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
