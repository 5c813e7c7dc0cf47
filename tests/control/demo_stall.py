#!/usr/bin/python3
"""The controller stopped while A1 cruises, on the virtual bus: the demo arm (maker's protocol,
10 ms cycle, JointVelocities 40 deg/s, JointAccelerations 140 deg/s^2) runs a joint move of
A1; 1.5 s in, the whole process is stopped (SIGSTOP) for the row's time and let go again
(SIGCONT), as a host that keeps it from running for that long would. A stall of two periods
runs on along the path, from rest where the drives stood; one of more than ten periods (the
default limit) is a stop from rest:
the drives stood still through it, so the program is paused where the set-points stand, with
one line naming the delay, within 1.5 s. Rows:

    MS        one stall of MS ms while A1 cruises
    pause+MS  the operator's pause ("6"), and while it brakes a stall of MS ms: paused without
              "halted at once"; then a start ("5") goes on from rest
    MSxN      N stalls of MS ms, 150 ms apart, while A1 cruises (each one a late wake-up)

Every joint's speed and acceleration, from the set-points the hub recorded, stays within
JointVelocities and JointAccelerations (motion_oracle.py), what follows a gap of more than two
periods judged from the rest the drives stood in; and no two set-points of A1 go out less than a third of a
period apart (a late cycle sends one set-point, never a burst).

    /usr/bin/python3 tests/control/demo_stall.py BUILD_DIR [ROW...]

Without rows it runs 20, 300, 1000, pause+1500 and 15x20. Prints each row's figures; exits 1
when one fails.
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

ROWS = ("20", "300", "1000", "pause+1500", "15x20")
# A stall longer than this many periods pauses the program (the controller's default).
MAX_LATE_PERIODS = 10
PAUSED_WITHIN_S = 1.5
LATE_LINE = re.compile(r"RobotMaster::Loop - a cycle started ([0-9.]+) ms late \(([0-9.]+) periods, more than (\d+)\): "
                       r"the drives stood still, the program is paused where it stands")


def stall(s, ms):
    s.controller.send_signal(signal.SIGSTOP)
    time.sleep(ms / 1000.0)
    s.controller.send_signal(signal.SIGCONT)


def run(build, row):
    pause = row.startswith("pause+")
    count = 1
    if "x" in row:
        stall_ms, count = (int(x) for x in row.split("x"))
    else:
        stall_ms = int(row[len("pause+"):] if pause else row)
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
        if pause:
            s.type("6\n")
            time.sleep(0.1)  # braking from 40 deg/s at 140 deg/s^2 takes about 0.3 s
        for i in range(count):
            if i:
                time.sleep(0.15)
            stall(s, stall_ms)
        resumed = time.time()
        wait_for(lambda: "Pausing Program" in s.output()[len(before):], PAUSED_WITHIN_S + 1.0)
        paused_at = time.time() if "Pausing Program" in s.output()[len(before):] else None
        time.sleep(1.0 if pause else 1.5)
        if pause:
            s.type("5\n")  # goes on from where it stands, from rest
            time.sleep(1.0)
        ended = time.time()
        after = s.output()[len(before):]
        frames = s.frames()
        s.stop()
    failures, summary = [], []
    points = motion_oracle.set_points(frames, JOINTS)
    bad, peaks = motion_oracle.judge(points, PERIOD, GEAR, VELOCITY, ACCELERATION, since=began - 1.0, until=ended)
    failures += bad
    summary += peaks
    a1_all = [p for p in points[JOINTS[0]] if began - 1.0 <= p[0] <= ended]
    bursts = motion_oracle.bursts(a1_all, PERIOD)
    summary.append("A1: %d set-points less than a third of a period after the one before" % len(bursts))
    if bursts:
        failures.append("%d set-points of A1 less than %.1f ms after the one before (first at %.2f s)"
                        % (len(bursts), PERIOD * 1000.0 / 3.0, bursts[0] - began))
    late = LATE_LINE.findall(after)
    pauses = after.count("Pausing Program")
    summary.append("stall %s: %d late-cycle line(s) %s, %d pause(s)%s" % (
        row, len(late), late, pauses,
        "" if paused_at is None else ", paused %.2f s after the stall ended" % (paused_at - resumed)))
    if "halted at once" in after:
        failures.append("a halt at once: " + [l for l in after.splitlines() if "halted at once" in l][0])
    if stall_ms / (PERIOD * 1000.0) > MAX_LATE_PERIODS + 1:
        if len(late) != 1:
            failures.append("%d lines naming the delay, not 1" % len(late))
        if pauses != 1 or paused_at is None or paused_at - resumed > PAUSED_WITHIN_S:
            failures.append("not paused within %.1f s of the stall" % PAUSED_WITHIN_S)
        for t, periods, limit in late:
            if float(periods) <= float(limit):
                failures.append("the line's %s periods are not more than %s" % (periods, limit))
        if pause:
            a1 = [c for t, c in points[JOINTS[0]] if ended - 0.5 <= t <= ended]
            if len(a1) < 2 or a1[-1] == a1[0]:
                failures.append("A1 did not go on after the start")
    else:
        if late or pauses:
            failures.append("a stall of %s ms halted the program" % row)
        # After a single stall, or through a row of them.
        since, until = (resumed + 0.2, resumed + 0.5) if count == 1 else (began + 0.2, resumed)
        a1 = [c for t, c in points[JOINTS[0]] if since <= t <= until]
        if len(a1) < 2 or a1[-1] == a1[0]:
            failures.append("A1 did not run on after the stall")
    return failures, summary


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rows = sys.argv[2:] or list(ROWS)
    failed = False
    for row in rows:
        try:
            failures, summary = run(build, row)
        except RuntimeError as e:
            print("FAILED (%s):" % row, e)
            failed = True
            continue
        print("stall %s:" % row)
        for line in summary:
            print("  " + line)
        for f in failures:
            print("FAILED (%s): %s" % (row, f))
        failed = failed or bool(failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
