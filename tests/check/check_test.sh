#!/usr/bin/env bash
# scripts/check.sh refuses a badly formatted file, a file named out of rule
# and a name out of rule, each with a line that names the offender, and
# passes a file that keeps the rules.
set -euo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

good='namespace veltra {

int AddOne(int someValue) { return someValue + 1; }

}  // namespace veltra
'
failures=0

# expect PASS|FAIL FILE [TEXT]: check.sh's verdict on FILE, and TEXT in its
# output when it fails.
expect() {
  local want=$1 file=$2 text=${3:-}
  local rc=0
  bash "$check" --jobs 1 "$file" >"$tmp/out" 2>&1 || rc=$?
  local right=1
  if [[ $want == PASS ]]; then
    (( rc == 0 )) || right=0
  else
    (( rc != 0 )) || right=0
    [[ -z $text ]] || grep -qF -- "$text" "$tmp/out" || right=0
  fi
  if (( !right )); then
    echo "FAILED: ${file##*/}: wanted $want${text:+ with \"$text\"}, got exit $rc:" >&2
    cat "$tmp/out" >&2
    failures=$((failures + 1))
  else
    echo "ok: ${file##*/}: $want"
  fi
}

printf '%s' "$good" >"$tmp/good_file.cc"
expect PASS "$tmp/good_file.cc"

printf '%s' "${good/return someValue + 1;/return   someValue+1;}" >"$tmp/bad_format.cc"
expect FAIL "$tmp/bad_format.cc" "bad_format.cc"

printf '%s' "$good" >"$tmp/BadFileName.cc"
expect FAIL "$tmp/BadFileName.cc" "BadFileName.cc: not a snake_case file name"

printf '%s' "${good/AddOne(int someValue) \{ return someValue/add_one(int some_value) \{ return some_value}" \
  >"$tmp/bad_names.cc"
expect FAIL "$tmp/bad_names.cc" "invalid case style for function 'add_one'"
expect FAIL "$tmp/bad_names.cc" "invalid case style for parameter 'some_value'"

printf '%s' "$good" | sed 's/^int AddOne/struct Options {\n  int pool_size = 4;\n};\n\nint AddOne/' \
  >"$tmp/bad_member.cc"
expect FAIL "$tmp/bad_member.cc" "invalid case style for public member 'pool_size'"

(( failures == 0 ))
