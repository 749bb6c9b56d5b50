#!/usr/bin/env bash
# Installs the Debian packages Kilnhost needs to build, test and run (only those that are
# missing), then configures and builds the project.
#
#   scripts/setup.sh [--no-build] [--with-browser] [--with-bench] [--with-monitoring]
#
# --with-browser adds chromium with its driver and python3-selenium (the browser tests), --with-bench wrk and nginx (the status page
# benchmark in bench/), --with-monitoring Prometheus with promtool (the tests of /metrics
# against the real engine, which skip without it); none is needed to build or to run the
# other tests.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=1
browser=0
bench=0
monitoring=0
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    --with-browser) browser=1 ;;
    --with-bench) bench=1 ;;
    --with-monitoring) monitoring=1 ;;
    *) echo "usage: $0 [--no-build] [--with-browser] [--with-bench] [--with-monitoring]" >&2; exit 2 ;;
  esac
done

packages=(
  # build
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcrypt-dev libiso9660-dev libcdio-dev libsystemd-dev
  libssl-dev libsqlite3-dev libpq-dev libisofs-dev
  # programs the daemon drives
  wodim genisoimage growisofs dvd+rw-tools cdrdao sox mpg123 vorbis-tools bsd-mailx
  # tests
  lame netcat-openbsd procps xorriso python3 openssl sqlite3 postgresql
  # fuzzing (scripts/fuzz.sh): clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
)
[ "$browser" = 1 ] && packages+=(chromium chromium-driver python3-selenium libnss3-tools)
[ "$bench" = 1 ] && packages+=(wrk nginx-light)
[ "$monitoring" = 1 ] && packages+=(prometheus)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages need root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$build" = 1 ]; then
  cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$here/build"
fi
