#!/usr/bin/env bash
# The manual pages against the programs: each page renders without a warning, and the options
# kiln's and the daemon's own usage texts name are the options their pages describe.
#
#   man_pages_test.sh MAN_DIR KILN KILNHOST
set -uo pipefail
man_dir=$1
kiln=$2
daemon=$3
command -v man >/dev/null || { echo "man_pages_test: skipped: no man"; exit 77; }
status=0
fail() { echo "man_pages_test: $*" >&2; status=1; }

for page in "$man_dir"/*.[18]; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done

# The long options a text names: "--name" words, in the page as "\-\-name".
options() { grep -o -- '--[a-z0-9+-]*[a-z0-9+]' | sort -u; }
page_options() { sed 's/\\-/-/g' "$1" | options; }
compare() {
  local what=$1 usage=$2 page=$3
  local missing extra
  missing=$(comm -23 <(echo "$usage") <(echo "$page"))
  extra=$(comm -13 <(echo "$usage") <(echo "$page"))
  [ -z "$missing" ] || fail "$what: in the usage, not on the page: $missing"
  [ -z "$extra" ] || fail "$what: on the page, not in the usage: $extra"
}
compare kiln "$("$kiln" --help 2>&1 | options)" "$(page_options "$man_dir/kiln.1")"
compare Kilnhost "$("$daemon" --usage 2>&1 | options)" "$(page_options "$man_dir/Kilnhost.8")"
[ "$status" = 0 ] && echo "man_pages_test: passed"
exit "$status"
