#!/usr/bin/env bash
# The README's two commands after each other, as a newcomer runs them: in a fresh clone of
# this repository's HEAD, the demo runs until its program runs and a while longer and is
# ended with SIGINT (Ctrl-C); then the process tests that copy demo/ run; then the demo runs
# once more. Fails when a step fails or when anything new or changed shows under demo/.
#
# usage: scripts/demo_check.sh [SECONDS]   (how long the demo runs on once its program runs;
# default 20). BELVANTO_DEMO_CHECK_TESTS: the CTest regex of the tests (default below);
# BELVANTO_DEMO_CHECK_TARGETS: the test programs that hold them (default below; "all" builds
# everything). The clone lies in an ignored folder of this checkout (build-demo-check-*), so a
# compiler cache based on this checkout (CCACHE_BASEDIR) serves the clone's build too.
set -euo pipefail
set -m  # background jobs keep SIGINT (a non-interactive shell would ignore it for them)
cd "$(dirname "$0")/.."
top=$PWD
seconds=${1:-20}
tests=${BELVANTO_DEMO_CHECK_TESTS:-'AppConsole|AppDemo|AppRestart|HvpDemoProcess|Display4DSDemo|AppModbus|CloudProcessTest'}
test_targets=${BELVANTO_DEMO_CHECK_TARGETS:-control_tests remote_tests fieldbus_tests cloud_tests}

work=$(mktemp -d "$top/build-demo-check-XXXXXX")
demo_pid=""
cleanup() {
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

git clone --quiet "$top" "$work/clone"
clone=$work/clone
bash "$clone/scripts/deps.sh"
# The demo builds what it runs itself; the tests' programs (with the controller and the
# simulators they start) are built here.
build_targets=()
if [ "$test_targets" != all ]; then
  for target in $test_targets; do build_targets+=(--target "$target"); done
fi
bash "$clone/scripts/build.sh" "$clone/build" "${build_targets[@]}"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# One demo run: started as a user starts it, ended by SIGINT once its program ran for a while.
run_demo() {
  local round=$1 log="$clone/build/demo-run/logMessages01.txt" out="$work/demo-$1.txt"
  # A check started in the background of a script inherits SIGINT ignored, and a shell
  # cannot trap a signal ignored when it starts: the demo gets it back as Ctrl-C gives it.
  BELVANTO_HVP_PORT=$(free_port) BELVANTO_MODBUS_PORT=$(free_port) \
    env --default-signal=INT bash "$clone/scripts/demo.sh" < /dev/null > "$out" 2>&1 &
  demo_pid=$!
  local ran=0
  for _ in $(seq 1800); do
    if grep -qs "Prog: Run" "$log"; then ran=1; break; fi
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$ran" -ne 1 ]; then
    echo "demo run $round: the program never ran" >&2
    cat "$out" >&2
    return 1
  fi
  sleep "$seconds"
  kill -INT "$demo_pid"
  local status=0
  for _ in $(seq 600); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$demo_pid" 2>/dev/null; then
    echo "demo run $round: still running 60 s after SIGINT" >&2
    cat "$out" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
  wait "$demo_pid" || status=$?
  demo_pid=""
  echo "demo run $round: program ran, ended by SIGINT (status $status)"
}

left_in_demo() {
  git -C "$clone" status --porcelain --untracked-files=all --ignored -- demo
}

run_demo 1
(cd "$clone/build" && ctest --output-on-failure -j"$(nproc)" -R "$tests")
run_demo 2
if [ -n "$(left_in_demo)" ]; then
  echo "the demo or the tests left files under demo/:" >&2
  left_in_demo >&2
  exit 1
fi
echo "demo, tests and demo again: green; nothing new under demo/"
