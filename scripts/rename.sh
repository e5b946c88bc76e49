#!/usr/bin/env bash
# Brings every name in line with CONTRIBUTING.md's naming rule, in place:
#   1. benchmark sources named *_bench.cc become *_benchmark.cc (git mv, and
#      the CMakeLists.txt beside them follow);
#   2. clang-tidy 16 (readability-identifier-naming, .clang-tidy) runs over
#      every tracked source (scripts/tidy_db.sh) with -export-fixes; scripts/rename_fixes.py
#      drops the fixes that would break code (see there), and
#      clang-apply-replacements applies the rest once each (a header is
#      reached from many sources);
#   3. what clang-tidy 16 does not rename is renamed by text: the designated
#      initializers of renamed public members (`.pool_size = 4`), the
#      comments and the .md documents (scripts/rename_docs.py), and the
#      table FIXUPS below;
#   4. clang-format formats what changed.
# Then build, run the tests, and check: scripts/check.sh.
#
#   scripts/rename.sh [--build DIR] [--jobs J]
#
#   --build DIR  the clang configuration to read (default build/rename,
#                configured here with benchmarks and fuzz targets)
#   --jobs J     clang-tidy processes at once (default: the CPUs)
#
# Meant for a clean work tree, so that `git diff` shows exactly the rename.
# Running it again on a renamed tree changes only what is new: every step,
# the table included, leaves names already in rule alone.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/rename
jobs=$(nproc)
while (( $# > 0 )); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 { if (!/^#/) exit; print }' "scripts/${0##*/}"; exit 0 ;;
    *) echo "rename.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

# 1. File names.
for f in $(git ls-files 'bench/*_bench.cc'); do
  dir=${f%/*}
  old=${f##*/}
  new=${old%_bench.cc}_benchmark.cc
  git mv "$f" "$dir/$new"
  sed -i "s/\b${old//./\\.}\b/$new/g" "$dir/CMakeLists.txt"
  echo "rename.sh: $f -> $dir/$new"
done

# 2. Identifiers, by clang-tidy.
mapfile -t units < <(bash scripts/tidy_db.sh "$build")
(( ${#units[@]} > 0 )) || { echo "${0##*/}: no sources (configuring $build failed?)" >&2; exit 1; }
fixes=$(mktemp -d)
trap 'rm -rf "$fixes"' EXIT
echo "rename.sh: clang-tidy over ${#units[@]} sources"
# A source clang cannot compile gets no fixes; it is named, and the rest goes on.
printf '%s\n' "${units[@]}" | awk -v d="$fixes" '{ print d "/" NR ".yaml\t" $0 }' |
  xargs -P "$jobs" -L 1 sh -c 'clang-tidy-16 -p "$0" --quiet --warnings-as-errors=-* \
    -export-fixes="$1" "$2" >/dev/null 2>&1 || echo "rename.sh: $2 does not compile" >&2' \
  "$build/tidy"
python3 scripts/rename_fixes.py "$fixes" "$fixes/members" "$fixes/renames"
cp "$fixes/renames" "$build/renames.txt"  # for review: "old new" a line
cp "$fixes/members" "$build/members.txt"
clang-apply-replacements-16 --remove-change-desc-files "$fixes"

# 3. What clang-tidy 16 leaves alone.
mapfile -t sources < <(git ls-files '*.h' '*.cc')
# Designated initializers of renamed public members.
while read -r old new; do
  { grep -lE "\.$old\b" "${sources[@]}" || true; } | xargs -r sed -E -i "s/(^\s*|[{,(]\s*)\.$old(\s*[={])/\1.$new\2/g"
done <"$fixes/members"
# Comments and documents, before the table below (which also renames there).
python3 scripts/rename_docs.py "$fixes/renames" "$fixes/members"
# FIXUPS: "PATHSPEC...|SED-EXPRESSION", applied with sed -E to the tracked
# files the (space-separated) pathspecs name, after clang-tidy. Each renames
# what clang-tidy cannot fix or leaves unbuildable: a name whose rule form is
# a keyword, a name that now collides with a type or a local, a use it does
# not see. Each expression matches only names as clang-tidy leaves them, so
# that it does nothing on a tree already renamed.
FIXUPS=(
  # An accessor named after its type: Get + the type.
  '*.h *.cc|s/([.>])Context\(\)/\1GetContext()/g; s/\bContext& Context\(\) const/Context\& GetContext() const/'
  'platform/http/*|s/([.>])Options\(\)/\1GetOptions()/g; s/\bOptions& Options\(\) const/Options\& GetOptions() const/'
  'platform/http/*|s/\bOptions\(engine\.GetOptions/Opts(engine.GetOptions/; s/\bconst Options& Options;/const Options\& Opts;/; s/(^|[^A-Za-z0-9_:])Options\.([A-Za-z])/\1Opts.\2/g'
  'tavutil/*|s/([.>])Kind\(\)/\1GetKind()/g; s/\bKind Kind\(\) const/Kind GetKind() const/'
  'tavutil/tavutil.cc|s/\bState\(\)/GlobalState()/g; s/\bkS\b/kState/g'
  # A name whose rule form is a keyword.
  'platform/http/internal/connection.*|s/\bContinue\(\)/proceed()/g'
  'storage/redis/redis_manager_test.cc|s/(^|[^:A-Za-z0-9_])New\(\)/\1newManager()/g'
  # A fixture's method that the locals of its tests shadow.
  'integrations/web/plugin_test.cc|s/\btoken\((std::string_view id|")/loginToken(\1/g'
  # A conversion named after its result type: As + the type.
  'storage/redis/*|s/([.>])Command\(\)/\1AsCommand()/g; s/\bCommand Command\(\) const/Command AsCommand() const/'
  # A field named after its type.
  'storage/redis/internal/connection.*|s/\bDone Done;/Done OnDone;/; s/\.Done\b/.OnDone/g'
  'storage/memory/*|s/\bEntry::Ptr Entry;/Entry::Ptr Item;/; s/([.>])Entry\b/\1Item/g'
  'platform/http/router.*|s/<Route> Route;/<Route> Endpoint;/; s/([.>])Route\b/\1Endpoint/g'
  'core/adapter/testing/failing_store.*|s/\bOp Op;/Op Operation;/; s/([.>])Op\b/\1Operation/g'
  'core/manager/manager_test.cc|s/^(\s*)Op Op;/\1Op Operation;/; s/\bc\.Op\b/c.Operation/g'
  'bench/http/login_benchmark.cc|s/<Engine> Engine =/<Engine> App =/; s/^(\s*)Engine->/\1App->/; s/([.*])Engine\b([^:]|$)/\1App\2/g'
  'platform/http/middleware_test.cc|s/^(\s*)Handler Handler;/\1Handler Run;/; s/\bc\.Handler\b/c.Run/g'
  'tests/e2e/*.cc platform/http/*_test.cc integrations/web/*_test.cc|s/^(\s*)Headers Headers;/\1Headers Sent;/; s/\b(c|tc)\.Headers([^(A-Za-z0-9_]|$)/\1.Sent\2/g'
  'core/utils/utils_test.cc|s/\bList List;/List Input;/; s/\bc\.List\b/c.Input/g'
  'core/session/session_test.cc|s/\bValue> Value;/Value> Input;/; s/^(\s*)Value Value;/\1Value Input;/; s/\b(c|step)\.Value\b/\1.Input/g'
)
for fixup in "${FIXUPS[@]}"; do
  read -ra specs <<<"${fixup%%|*}"
  mapfile -t files < <(git ls-files -- "${specs[@]}")
  (( ${#files[@]} > 0 )) || { echo "rename.sh: no file for fixup $fixup" >&2; exit 1; }
  sed -E -i "${fixup#*|}" "${files[@]}"
done

# 4. Formatting of what changed.
mapfile -t changed < <(git diff --name-only -- '*.h' '*.cc')
(( ${#changed[@]} == 0 )) || clang-format -i "${changed[@]}"
stat=$(git diff --shortstat)
echo "rename.sh: ${stat:- nothing to rename}"
