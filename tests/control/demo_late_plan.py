#!/usr/bin/python3
"""A planner that is late with every plan, on the virtual bus: the demo program (one
request per motion command) runs once at 100 % override with every plan held back
BELVANTO_PLAN_DELAY_MS. The arm stands still at rest while it waits: the set-points read
from the hub's pcap stay within the joints' speeds and accelerations (motion_oracle.py, as
tests/control/demo_motion_limits.py judges them), each stand-still is told in one line, and
the program completes.

    /usr/bin/python3 tests/control/demo_late_plan.py BUILD_DIR [DELAY_MS]

Prints the peaks and the stand-stills; exits 1 when something fails.
"""
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
sys.path.insert(0, HERE)
from demo_stack import PROJECT, DemoStack, wait_for  # noqa: E402
from demo_motion_limits import ACCELERATION, GEAR, JOINTS, PERIOD, VELOCITY  # noqa: E402
import motion_oracle  # noqa: E402

HALT_LINES = re.compile(r"ESTOP|E-Stop|ERROR|Error|late|overrun|CycleTime|silent|not answering|following|Paus|Stopp")
STOOD = re.compile(r"IPO: stood still (\d+) cycles \((\d+) ms\) waiting for the plan of command (\d+)")


def motion_commands(root):
    with open(os.path.join(root, "Data/Programs/DemoStart.xml")) as f:
        return len(re.findall(r"<(Joint|Linear|Circular|Relative) ", f.read()))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    delay_ms = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    failures = []
    with DemoStack(build, prefix="belvanto-lateplan-") as stack:
        stack.edit(PROJECT, lambda t: t.replace('File="DemoStart.xml" Override="50" Repeat="True"',
                                                'File="DemoStart.xml" Override="100" Repeat="False"'))
        stack.env["BELVANTO_PLAN_DELAY_MS"] = str(delay_ms)
        requests = motion_commands(stack.root)
        stack.start()
        stack.start_controller()
        began = time.time()
        stack.enable_and_start()
        done = wait_for(lambda: "IPO: Program done" in stack.output(), 120)
        time.sleep(1.0)
        ended = time.time()
        out = stack.output()
        frames = stack.frames()
        stack.stop()
    if not done:
        failures.append("the program did not complete")
    if "every plan held back %d ms" % delay_ms not in out:
        failures.append("the planner was not held back")
    points = motion_oracle.set_points(frames, JOINTS)
    judged, summary = motion_oracle.judge(points, PERIOD, GEAR, VELOCITY, ACCELERATION, since=began, until=ended)
    failures += judged
    stood = [(int(m.group(1)), int(m.group(2)), int(m.group(3))) for m in STOOD.finditer(out)]
    # One line per request, each for cycles beyond the request's own (as many as the loop's
    # cycles fit into the hold; an emulated loop runs fewer).
    if len(stood) != requests:
        failures.append("%d stand-stills told for %d requests" % (len(stood), requests))
    short = [s for s in stood if s[0] < 3]
    if short:
        failures.append("stand-stills of too few cycles for the hold: %s" % short)
    if "it stops in one cycle" in out:
        failures.append("a plan ended moving")
    print("late plans (%d ms each):" % delay_ms)
    for line in summary:
        print("  " + line)
    for cycles, ms, command in stood:
        print("  stood still %d cycles (%d ms) for command %d" % (cycles, ms, command))
    for f in failures:
        print("FAILED:", f)
    if failures:
        # What the controller told of a halt, for a run that failed on a busy host.
        told = [l for l in out.splitlines() if HALT_LINES.search(l)]
        print("controller lines on halts and timing (%d):" % len(told))
        for line in told[-40:]:
            print("  " + line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
