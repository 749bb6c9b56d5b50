#!/usr/bin/env bash
# Sets up a fresh machine, checks that every include goes down the layers of src/, then builds
# and runs every test three times: with warnings as
# errors, with AddressSanitizer and UndefinedBehaviorSanitizer, and with ThreadSanitizer
# (clang, with the lock annotations checked); then
# a short run of every fuzz target (scripts/fuzz.sh --smoke). Exits non-zero on any failure.
#
#   scripts/test.sh            all of it
#   scripts/test.sh --quick    the warnings-as-errors build only
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
# Most tests wait on a daemon or a drive rather than compute: on a small machine one more test
# at a time than there are cores keeps the cores busy.
test_jobs=$(( jobs < 4 ? jobs + 1 : jobs ))

# Prometheus is small to install (some 20 s): the tests of /metrics run against the real engine;
# Chromium runs the browser tests.
bash "$here/scripts/setup.sh" --no-build --with-monitoring --with-browser || exit 1

run_build() {
  local name=$1
  shift
  local dir="$here/build-ci-$name"
  echo "== $name build"
  cmake -S "$here" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" || return 1
  echo "== $name tests"
  (cd "$dir" && ctest -j "$test_jobs" --output-on-failure --timeout 300 \
    ${skip_label:+-LE "$skip_label"}) || return 1
}

# Runs "$@" and prints how long it took.
timed() {
  local name=$1
  shift
  local start=$SECONDS
  "$@"
  local rc=$?
  echo "== $name: $((SECONDS - start)) s"
  return "$rc"
}

status=0
bash "$here/scripts/check-layers.sh" || status=1
timed werror run_build werror -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKILN_WERROR=ON -DKILN_BENCH=OFF || status=1
if [ "${1:-}" != "--quick" ]; then
  # The browser tests (label browser) test the page, not the daemon's memory or threads: they
  # run in the werror build only.
  skip_label=browser ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    timed sanitize run_build sanitize -DCMAKE_BUILD_TYPE=Debug -DKILN_WERROR=ON -DKILN_SANITIZE=ON -DKILN_BENCH=OFF ||
    status=1
  # clang, so that the same build checks the lock annotations (-Wthread-safety -Werror).
  skip_label=browser CXX=clang++ TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    timed tsan run_build tsan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKILN_WERROR=ON -DKILN_TSAN=ON -DKILN_THREAD_SAFETY=ON -DKILN_BENCH=OFF ||
    status=1
  timed "fuzz smoke" bash "$here/scripts/fuzz.sh" --smoke || status=1
fi
[ "$status" = 0 ] && echo "== all tests passed" || echo "== TESTS FAILED"
exit "$status"
