# Sourced by the adapter tests: starts the adapter binary given as the
# first argument on a free port (it prints "listening on port N"), stops it
# on exit, and sets `url` and the `expect` check.
#   source adapter_test_lib.sh <adapter binary>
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
