#!/usr/bin/env bash
# Burns under load, on all cores and on 2 (taskset -c 0,1: the daemon, its writers, the load
# and nginx all on the same two cores): WRITERS virtual writers burn MB each on the fly at
# pace 1, all at once, while 4 clients upload 256 MB each, wrk loads the status page with 50
# connections and 500 idle native connections are open; then the same burns alone; then a
# burst of 5,000 connections. Prints one table per run (bench/burn_under_load.py tells the
# columns and the environment that changes the load).
#
#   bash bench/burn_under_load.sh [MB] [WRITERS] [--dvd]
#     defaults: 200 MB, 10 writers, CD-R at 52x (--dvd: DVD+R at 16x); about 5 minutes for both
#     runs at the defaults. A quick look: bash bench/burn_under_load.sh 20 4
#
# wrk and nginx come from scripts/setup.sh --with-bench; build the daemon and the virtual drive
# first (cmake --build build).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/burn_under_load.py" "$@" --label "all cores"
taskset -c 0,1 python3 "$here/burn_under_load.py" "$@" --label "taskset -c 0,1"
