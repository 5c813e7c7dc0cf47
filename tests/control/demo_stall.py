#!/usr/bin/python3
"""The controller stopped while A1 cruises, on the virtual bus: the demo arm (maker's protocol,
10 ms cycle, JointVelocities 40 deg/s, JointAccelerations 140 deg/s^2) runs a joint move of
A1; 1.5 s in, the whole process is stopped (SIGSTOP) for the row's time and let go again
(SIGCONT), as a host that keeps it from running for that long would. A stall of two periods
runs on along the path; one of more than ten periods (the default limit) brakes along the
path and pauses the program within 1.5 s, with one line naming the delay. Every joint's
speed and acceleration, from the set-points the hub recorded, stays within JointVelocities
and JointAccelerations (motion_oracle.py).

    /usr/bin/python3 tests/control/demo_stall.py BUILD_DIR [MS...]

Without rows it runs 20, 300 and 1000 ms. Prints each row's figures; exits 1 when one fails.
"""
import os
import re
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
sys.path.insert(0, HERE)
from demo_stack import PROJECT, DemoStack, wait_for  # noqa: E402
import motion_oracle  # noqa: E402
from demo_motion_limits import ACCELERATION, CRUISE, GEAR, JOINTS, PERIOD, VELOCITY  # noqa: E402

ROWS = (20, 300, 1000)
# A stall longer than this many periods pauses the program (the controller's default).
MAX_LATE_PERIODS = 10
PAUSED_WITHIN_S = 1.5
LATE_LINE = re.compile(r"RobotMaster::Loop - a cycle started ([0-9.]+) ms late \((\d+) periods, more than (\d+)\): "
                       r"the motion brakes to rest along its path, program paused")


def run(build, stall_ms):
    with DemoStack(build, prefix="belvanto-stall-") as s:
        s.start()
        with open(os.path.join(s.root, "Data/Programs", "Stall.xml"), "w") as f:
            f.write(CRUISE)
        s.edit(PROJECT, lambda t: t.replace('File="DemoStart.xml" Override="50" Repeat="True"',
                                            'File="Stall.xml" Override="100" Repeat="False"'))
        s.start_controller()
        s.enable_and_start()
        time.sleep(1.5)
        began = time.time()
        before = s.output()
        s.controller.send_signal(signal.SIGSTOP)
        time.sleep(stall_ms / 1000.0)
        s.controller.send_signal(signal.SIGCONT)
        resumed = time.time()
        wait_for(lambda: "Pausing Program" in s.output()[len(before):], PAUSED_WITHIN_S + 1.0)
        paused_at = time.time() if "Pausing Program" in s.output()[len(before):] else None
        time.sleep(1.5)
        ended = time.time()
        after = s.output()[len(before):]
        frames = s.frames()
        s.stop()
    failures, summary = [], []
    points = motion_oracle.set_points(frames, JOINTS)
    bad, peaks = motion_oracle.judge(points, PERIOD, GEAR, VELOCITY, ACCELERATION, since=began - 1.0, until=ended)
    failures += bad
    summary += peaks
    late = LATE_LINE.findall(after)
    pauses = after.count("Pausing Program")
    summary.append("stall %d ms: %d late-cycle line(s) %s, %d pause(s)%s" % (
        stall_ms, len(late), late, pauses,
        "" if paused_at is None else ", paused %.2f s after the stall ended" % (paused_at - resumed)))
    if stall_ms / (PERIOD * 1000.0) > MAX_LATE_PERIODS + 1:
        if len(late) != 1:
            failures.append("%d lines naming the delay, not 1" % len(late))
        if pauses != 1 or paused_at is None or paused_at - resumed > PAUSED_WITHIN_S:
            failures.append("not paused within %.1f s of the stall" % PAUSED_WITHIN_S)
    else:
        if late or pauses:
            failures.append("a stall of %d ms halted the program" % stall_ms)
        a1 = [c for t, c in points[JOINTS[0]] if resumed + 0.2 <= t <= resumed + 0.5]
        if len(a1) < 2 or a1[-1] == a1[0]:
            failures.append("A1 did not run on after the stall")
    return failures, summary


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rows = [int(a) for a in sys.argv[2:]] or list(ROWS)
    failed = False
    for stall_ms in rows:
        try:
            failures, summary = run(build, stall_ms)
        except RuntimeError as e:
            print("FAILED (%d ms):" % stall_ms, e)
            failed = True
            continue
        print("stall %d ms:" % stall_ms)
        for line in summary:
            print("  " + line)
        for f in failures:
            print("FAILED (%d ms): %s" % (stall_ms, f))
        failed = failed or bool(failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
