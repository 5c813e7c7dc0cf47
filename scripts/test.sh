#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: BELVANTO_TEST_JOBS tests at a time
# (default one per processor); the build runs CMAKE_BUILD_PARALLEL_LEVEL jobs when that is set
# (scripts/build.sh). Ends with how many tests were skipped for the host's stalls or
# load and why, and exits with ctest's status.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BELVANTO_TEST_JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "BELVANTO_TEST_JOBS=$jobs is not a number of jobs (1 or more)" >&2
  exit 2
fi
bash scripts/deps.sh
bash scripts/build.sh build
cd build
status=0
ctest --output-on-failure -j"$jobs" "$@" || status=$?

# The timing-judged tests tell a host's stall from the controller's fault: an attempt the host
# broke is run again ("[ HOST RETRY ]"), a second one is Skipped ("[ HOST SKIP ]").
log=Testing/Temporary/LastTest.log
if [ -f "$log" ]; then
  skips=$(grep -a '^\[ HOST SKIP \]' "$log" | sort -u || true)
  retries=$(grep -ac '^\[ HOST RETRY \]' "$log" || true)
  count=$(printf '%s' "$skips" | grep -c . || true)
  echo "Host: $count test(s) skipped for the host's stalls or load, ${retries:-0} attempt(s) run again after one."
  [ -n "$skips" ] && printf '%s\n' "$skips"
fi
exit "$status"
