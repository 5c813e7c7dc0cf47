#!/usr/bin/python3
"""Drives that go wrong in ways their answers do not say outright, on the demo stack (the
drive simulator or the CANopen simulator on the virtual bus); the checks read the hub's pcap.

    /usr/bin/python3 tests/control/demo_drive_faults.py BUILD_DIR CASE

CASE is one of:
  creep-{modules,canopen}, drift-{modules,canopen}
      Joint 1 (CAN ID 16) creeps at CREEP_PERCENT % of each step while the program cruises, or
      its answers drift DRIFT_COUNTS counts per answer from a drive that follows exactly. After
      the joint's fault line the faulted joint's set-point changes at most MAX_CHANGES times
      while its drive is powered, and never by more than one cycle at JointVelocities.
  wander-{modules,canopen}
      Joint 1, enabled at rest, moves WANDER_COUNTS counts a cycle on its own: its drive is
      disabled (a disable frame; CANopen: a controlword without "enable operation", or its
      statusword leaving "operation enabled") within DISABLE_S of the joint's fault line.
  silent-{modules,canopen}
      Joint 1 stops answering while the program cruises (at SILENT_OVERRIDE %): its set-point
      ends at most SILENT_PAST_DEG past the position of its last answer.
  batch-{modules,canopen}
      Joint 1's answers are held back and sent BATCH at a time, each batch split in two halves
      one cycle apart, for BATCH_S while the program runs: no fault line (implausible
      position, following error, not answering), and the program runs on.

  releasestall-{300,1000}-modules, faultstall-{300,1000}-modules
      Joint 1 jogs at its full jog speed on the console; it is let go (release), or the drive
      on CAN ID 48, at rest, falls silent (fault: the jog brakes in the drive fault's stop),
      and while it brakes the controller is stopped (SIGSTOP) for the row's milliseconds. The stall finds
      joint 1 braking, and every set-point after it is judged from rest (motion_oracle.py):
      no joint's acceleration above 1.15 x the jog deceleration (JOG_DECELERATION).
  cartjogfault-{modules,canopen}
      A Cartesian jog along y turns every joint; joint 1 creeps at CREEP_PERCENT % of each
      step: after its fault line the joints that still follow brake to rest within
      1.15 x the jog deceleration.
  jogshort-{modules,canopen}
      Joint 1 jogs at half its jog speed, its drive stops following as the jog is let go:
      within JOG_END_S of the release "RobotMaster: joint 1 not in position ... the jog ended
      in error".

  quiet-{modules,canopen} [SECONDS]
      No fault: the demo's repeating program on healthy drives for SECONDS (default 300, not
      in the test table for its length): no fault line of any joint, and the program still
      runs at the end.

Prints the figures and exits 1 when a check fails.
"""
import os
import re
import signal
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from demo_stack import PROJECT, ROBOT, DemoStack, wait_for  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from demo_drive_checks import canopen_sim, connected_line, enable, moving_after, prepare  # noqa: E402
from demo_drive_silence import GEAR, JOINTS, MAX_VELOCITY, PERIOD, set_points  # noqa: E402
from demo_motion_limits import HEADER, JOG_DECELERATION, joint  # noqa: E402
import motion_oracle  # noqa: E402

JOINT = 16            # CAN ID (node) of joint 1, record 0
CREEP_PERCENT = 30
DRIFT_COUNTS = 3
WANDER_COUNTS = 5
BATCH = 8
BATCH_S = 10.0
MAX_CHANGES = 2
DISABLE_S = 0.5
SILENT_PAST_DEG = 2.0
# The silent case cruises slower: the 200 ms that tell silence from a late answer and the
# braking within the joints' accelerations alone take the program's full 30 deg/s past 2 deg.
SILENT_OVERRIDE = 10
MOVED = 2             # counts: a set-point change beyond rounding
ONE_CYCLE = MAX_VELOCITY * PERIOD * GEAR[JOINT] + 1  # counts, plus one of rounding
# The jog rows jog on the console: a key ten times is the axis at 100 % ("q" joint 1, or x
# in a Cartesian jog; "w" joint 2 or y), its middle key ("a", "s") lets it go, "8" turns the
# jog Cartesian.
JOG_SPEED = MAX_VELOCITY  # deg/s: joint 1 at 100 % (JogJoint 1)
STANDING = 48             # CAN ID of a drive at rest while joint 1 jogs: its silence is the fault
# Joint 1 brakes from its jog speed in 40 / 360 = 0.11 s: the stall comes that far into it
# (after the release, or after the fault stop's line).
RELEASE_TO_STALL_S = 0.06
FAULT_TO_STALL_S = 0.03
JOG_END_S = 4.5
JOG_END_LINE = re.compile(r"RobotMaster: joint (\d+) not in position [^\n]*the jog ended in error")
CART_START = (20, 20, 80, 0)  # a bent arm turned off the x axis: a jog along y turns joint 1
# Any joint's fault, the controller's own stops included.
QUIET_FAULTS = ("position implausible", "following error", "not answering", "drive fault", "not in position",
                "ESTOP DETECTED", "drive disabled")
FAULT_LINES = ("position implausible", "following error", "not answering")


def fault_lines(out):
    """The lines that name joint 1 at fault."""
    return [l for l in out.splitlines() if any(w in l for w in FAULT_LINES) and
            ("joint 1 " in l or "(CAN ID %d)" % JOINT in l)]


def answers(frames, canopen):
    """(time, counts, powered) of every answer of joint 1."""
    out = []
    for t, can_id, d in frames:
        if canopen and can_id == 0x180 + JOINT and len(d) == 8:
            status = d[0] | (d[1] << 8)
            out.append((t, struct.unpack("<i", bytes(d[2:6]))[0], (status & 0x6F) == 0x27))
        elif not canopen and can_id == JOINT + 1 and len(d) == 8:
            out.append((t, struct.unpack(">i", bytes(d[1:5]))[0], (d[0] & 0x06) == 0))
    return out


def powered_at(replies, t):
    """Whether joint 1's drive was powered at t, by its latest answer before t."""
    state = False
    for at, _, powered in replies:
        if at > t:
            break
        state = powered
    return state


def disabled_at(frames, canopen, since, until):
    """When joint 1's drive was first disabled in [since, until], or None."""
    for t, can_id, d in frames:
        if t < since or t > until:
            continue
        if not canopen and can_id == JOINT and len(d) == 2 and d[0] == 0x01 and d[1] == 0x0A:
            return t
        if canopen and can_id == 0x600 + JOINT and len(d) == 8 and d[1] == 0x40 and d[2] == 0x60:
            if ((d[4] | (d[5] << 8)) & 0x0F) != 0x0F:
                return t
        if canopen and can_id == 0x180 + JOINT and len(d) == 8 and ((d[0] | (d[1] << 8)) & 0x6F) != 0x27:
            return t
    return None


def start(stack, canopen, program, override=None):
    prepare(stack, canopen, estop=False)
    if override is not None:
        stack.edit(PROJECT, lambda t: t.replace('File="ChecksTest.xml" Override="100"',
                                                'File="ChecksTest.xml" Override="%d"' % override))
    stack.start()
    stack.start_controller(connected=connected_line(canopen))
    if program:
        stack.enable_and_start()
        time.sleep(1.2)  # joint 1 on its way to 30 deg
    else:
        if not enable(stack):
            raise RuntimeError("no enable:\n" + stack.output()[-3000:])
        time.sleep(1.0)


def trip_seen(stack, timeout):
    """The time the first fault line of joint 1 was seen (polled), or None."""
    if wait_for(lambda: fault_lines(stack.output()), timeout, step=0.01):
        return time.time()
    return None


def faulted_set_point(build, kind, canopen):
    failures = []
    with DemoStack(build, prefix="belvanto-faults-", simulator=canopen_sim() if canopen else None) as stack:
        start(stack, canopen, program=True)
        mark = time.time()
        if kind == "creep":
            stack.simulator("creep %d %d\n" % (JOINT, CREEP_PERCENT))
        else:
            stack.simulator("drift %d %d\n" % (JOINT, DRIFT_COUNTS))
        seen = trip_seen(stack, 15)
        time.sleep(3.0)
        end = time.time()
        out = stack.output()
        stack.stop()
        frames = stack.frames()
    if not [t for t in moving_after(set_points(frames), mark - 0.5) if t < mark]:
        failures.append("no motion before the fault")
    if seen is None:
        return failures + ["no fault line for joint 1:\n" + out[-3000:]]
    replies = answers(frames, canopen)
    points = [(t, c) for t, j, c in set_points(frames) if j == JOINT]
    changes, largest = 0, 0
    for (_, a), (t, b) in zip(points, points[1:]):
        if t >= seen and abs(b - a) > MOVED and powered_at(replies, t):
            changes += 1
            largest = max(largest, abs(b - a))
    if changes > MAX_CHANGES:
        failures.append("joint 1's set-point changed %d times while powered after the line (at most %d)"
                        % (changes, MAX_CHANGES))
    if largest > ONE_CYCLE:
        failures.append("joint 1's set-point changed by %.3f deg in one cycle while powered (at most %.3f)"
                        % (largest / GEAR[JOINT], ONE_CYCLE / GEAR[JOINT]))
    off = disabled_at(frames, canopen, seen, end)
    print("%s %s: line '%s'; after it joint 1's set-point changed %d times while powered, the largest change "
          "%.3f deg (one cycle at JointVelocities %.3f deg), drive disabled %s"
          % (kind, "canopen" if canopen else "modules", fault_lines(out)[0].strip(), changes,
             largest / GEAR[JOINT], MAX_VELOCITY * PERIOD,
             "%.3f s after the line" % (off - seen) if off is not None else "never"))
    return failures


def wander(build, canopen):
    failures = []
    with DemoStack(build, prefix="belvanto-faults-", simulator=canopen_sim() if canopen else None) as stack:
        start(stack, canopen, program=False)
        mark = time.time()
        stack.simulator("wander %d %d\n" % (JOINT, WANDER_COUNTS))
        seen = trip_seen(stack, 15)
        time.sleep(3.0)
        end = time.time()
        out = stack.output()
        stack.stop()
        frames = stack.frames()
    if seen is None:
        return failures + ["no fault line for joint 1:\n" + out[-3000:]]
    off = disabled_at(frames, canopen, mark, end)
    if off is None or off - seen > DISABLE_S:
        failures.append("joint 1's drive not disabled within %.1f s of the line (%s)"
                        % (DISABLE_S, "%.3f s" % (off - seen) if off is not None else "never"))
    points = [(t, c) for t, j, c in set_points(frames) if j == JOINT and t >= seen]
    chased = (max(c for _, c in points) - min(c for _, c in points)) / GEAR[JOINT] if points else 0.0
    print("wander %s: line '%s'; drive disabled %s; its set-point moved %.3f deg after the line"
          % ("canopen" if canopen else "modules", fault_lines(out)[0].strip(),
             "%.3f s after it" % (off - seen) if off is not None else "never", chased))
    return failures


def silent(build, canopen):
    failures = []
    with DemoStack(build, prefix="belvanto-faults-", simulator=canopen_sim() if canopen else None) as stack:
        start(stack, canopen, program=True, override=SILENT_OVERRIDE)
        mark = time.time()
        stack.simulator("silent %d 8000\n" % JOINT)
        time.sleep(6.0)
        out = stack.output()
        stack.stop()
        frames = stack.frames()
    end = mark + 6.0
    replies = [(t, c) for t, c, _ in answers(frames, canopen) if t <= end]
    points = [(t, c) for t, j, c in set_points(frames) if j == JOINT and t <= end]
    if not replies or not points:
        return failures + ["no answers or set-points of joint 1"]
    last_t, last = replies[-1]
    if last_t < mark - 0.5:
        failures.append("joint 1's answers stopped %.3f s before the silence" % (mark - last_t))
    final = points[-1][1]
    past = abs(final - last) / GEAR[JOINT]
    if past > SILENT_PAST_DEG:
        failures.append("joint 1's set-point ended %.3f deg from its last answer (at most %.1f)"
                        % (past, SILENT_PAST_DEG))
    lines = fault_lines(out)
    print("silent %s: line '%s'; joint 1's set-point ended %.3f deg from its last answer"
          % ("canopen" if canopen else "modules", lines[0].strip() if lines else "none", past))
    return failures


def batch(build, canopen):
    failures = []
    with DemoStack(build, prefix="belvanto-faults-", simulator=canopen_sim() if canopen else None) as stack:
        start(stack, canopen, program=True)
        mark = time.time()
        stack.simulator("batch %d %d\n" % (JOINT, BATCH))
        time.sleep(BATCH_S)
        stack.simulator("batch %d 0\n" % JOINT)
        time.sleep(0.5)
        out = stack.output()
        stack.stop()
        frames = stack.frames()
    lines = fault_lines(out)
    if lines:
        failures.append("fault lines on a split batch:\n" + "\n".join(lines[:5]))
    moving = moving_after(set_points(frames), mark)
    if not [t for t in moving if t >= mark + BATCH_S - 1.0]:
        failures.append("the program did not run on through the batches")
    # What the cycles read: the last answer of each burst (answers that came within 2 ms of
    # each other), the change between two bursts a cycle apart.
    replies = [(t, c) for t, c, _ in answers(frames, canopen) if mark + 0.5 <= t <= mark + BATCH_S]
    ends = [a for a, b in zip(replies, replies[1:]) if b[0] - a[0] > 0.002] + replies[-1:]
    split = [abs(b[1] - a[1]) for a, b in zip(ends, ends[1:]) if b[0] - a[0] < 1.5 * PERIOD]
    print("batch %s: %d answers of joint 1 in batches of %d, the largest change between the ends of two halves "
          "a cycle apart %.3f deg (three cycles at JointVelocities %.3f deg), %d fault lines"
          % ("canopen" if canopen else "modules", len(replies), BATCH, max(split or [0]) / GEAR[JOINT],
             3 * MAX_VELOCITY * PERIOD, len(lines)))
    return failures


def jog(stack, key, steps):
    for _ in range(steps):
        stack.type(key + "\n")
        time.sleep(0.03)


def series(frames, since, until):
    """{CAN ID: [(time, counts)]} of every joint's set-points in [since, until]."""
    points = {j: [] for j in JOINTS}
    for t, j, c in set_points(frames):
        if since <= t <= until:
            points[j].append((t, c))
    return points


def jog_stall(build, in_fault, stall_ms, canopen):
    """Joint 1 jogs at full speed; let go, or braking in a standing drive's fault, it is
    stopped for stall_ms."""
    failures = []
    with DemoStack(build, prefix="belvanto-faults-", simulator=canopen_sim() if canopen else None) as stack:
        start(stack, canopen, program=False)
        began = time.time()
        jog(stack, "q", 10)
        time.sleep(1.0)  # at its jog speed (from rest at 90 deg/s^2 in 0.44 s)
        mark = time.time()
        if in_fault:
            stack.simulator("silent %d 3000\n" % STANDING)
            if not wait_for(lambda: "drive fault while moving" in stack.output(), 3.0, step=0.002):
                failures.append("no fault stop of the jog:\n" + stack.output()[-3000:])
            time.sleep(FAULT_TO_STALL_S)
        else:
            stack.type("a\n")
            time.sleep(RELEASE_TO_STALL_S)
        stack.controller.send_signal(signal.SIGSTOP)
        time.sleep(stall_ms / 1000.0)
        stack.controller.send_signal(signal.SIGCONT)
        time.sleep(1.5)
        ended = time.time()
        out = stack.output()
        stack.stop()
        frames = stack.frames()
    points = series(frames, began - 0.5, ended)
    a1 = points[JOINT]
    # The stall: the longest gap in joint 1's set-points after the release or the fault.
    gap, at = max(((b[0] - a[0], i + 1) for i, (a, b) in enumerate(zip(a1, a1[1:])) if b[0] >= mark),
                  default=(0.0, 0))
    braking, travel = 0.0, 0.0
    if gap < 0.8 * stall_ms / 1000.0 or at < 2:
        failures.append("no gap of the stall in joint 1's set-points (the longest %.3f s)" % gap)
    else:
        # Its last step before the gap, a cycle's worth: frames a loaded host sends close
        # together would inflate a speed taken from their stamps.
        braking = abs(a1[at - 1][1] - a1[at - 2][1]) / GEAR[JOINT] / PERIOD
        after = [c for _, c in a1[at:]]
        travel = (max(after) - min(after)) / GEAR[JOINT]
        # Still moving, and slower than the jog: the stall caught the brake.
        if not 2.0 < braking < JOG_SPEED - 2.0:
            failures.append("the stall did not find joint 1 braking (%.1f deg/s before it)" % braking)
    bad, summary = motion_oracle.judge(points, PERIOD, GEAR, {j: MAX_VELOCITY for j in JOINTS}, JOG_DECELERATION)
    failures += bad
    late = [l.strip() for l in out.splitlines() if "a cycle started" in l]
    print("%sstall %d %s: joint 1 at %.1f deg/s as the stall began, a gap of %.3f s, then %.3f deg of travel; "
          "late lines: %s" % ("fault" if in_fault else "release", stall_ms, "canopen" if canopen else "modules",
                              braking, gap, travel, late[:2] or "none"))
    print("\n".join("  " + l for l in summary))
    return failures


def cart_jog_fault(build, canopen):
    """A Cartesian jog; joint 1 creeps: the others brake within the jog deceleration."""
    failures = []
    with DemoStack(build, prefix="belvanto-faults-", simulator=canopen_sim() if canopen else None) as stack:
        prepare(stack, canopen, estop=False)
        with open(os.path.join(stack.root, "Data/Programs/ChecksTest.xml"), "w") as f:
            f.write(HEADER + joint(1, CART_START) + "</Program>\n")
        stack.edit(PROJECT, lambda t: t.replace('Override="100" Repeat="True"', 'Override="100" Repeat="False"'))
        stack.start()
        stack.start_controller(connected=connected_line(canopen))
        stack.enable_and_start()
        if not wait_for(lambda: "Program done" in stack.output(), 15):
            raise RuntimeError("not at the start:\n" + stack.output()[-3000:])
        time.sleep(0.3)
        stack.type("8\n")
        time.sleep(0.3)
        jog(stack, "w", 10)
        time.sleep(0.6)  # along y at its jog speed, far from the arm's reach
        mark = time.time()
        stack.simulator("creep %d %d\n" % (JOINT, CREEP_PERCENT))
        seen = trip_seen(stack, 5)
        time.sleep(1.5)
        ended = time.time()
        out = stack.output()
        stack.stop()
        frames = stack.frames()
    if seen is None:
        return failures + ["no fault line for joint 1:\n" + out[-3000:]]
    others = {j: p for j, p in series(frames, mark - 0.3, ended).items() if j != JOINT}
    moving = 0.0  # deg/s: the fastest other joint over the 0.3 s before the fault
    for j, p in others.items():
        p = [x for x in p if x[0] <= mark]
        if len(p) > 1 and p[-1][0] > p[0][0]:
            moving = max(moving, abs(p[-1][1] - p[0][1]) / GEAR[j] / (p[-1][0] - p[0][0]))
    if moving < 2.0:
        failures.append("the other joints did not jog (the fastest at %.1f deg/s)" % moving)
    bad, summary = motion_oracle.judge(others, PERIOD, GEAR, {j: MAX_VELOCITY for j in JOINTS}, JOG_DECELERATION,
                                       since=mark, until=ended)
    failures += bad
    still = [j for j, p in others.items() if len({c for t, c in p if t >= ended - 0.3}) > 1]
    if still:
        failures.append("joints %s still moving 1.2 s after the line" % still)
    print("cartjogfault %s: line '%s'; the fastest other joint at %.1f deg/s before the fault"
          % ("canopen" if canopen else "modules", fault_lines(out)[0].strip(), moving))
    print("\n".join("  " + l for l in summary))
    return failures


def jog_short(build, canopen):
    """Joint 1's drive stops following as the jog is let go: the jog ends in error."""
    failures = []
    with DemoStack(build, prefix="belvanto-faults-", simulator=canopen_sim() if canopen else None) as stack:
        start(stack, canopen, program=False)
        jog(stack, "q", 5)  # half speed: the brake ends well inside the following window
        time.sleep(1.0)
        stack.simulator("hold %d\n" % JOINT)
        stack.type("a\n")
        released = time.time()
        wait_for(lambda: JOG_END_LINE.search(stack.output()), JOG_END_S + 1.0, step=0.01)
        seen = time.time()
        out = stack.output()
        stack.stop()
    found = JOG_END_LINE.search(out)
    if found is None:
        lines = [l.strip() for l in out.splitlines() if "not in position" in l] + fault_lines(out)
        return failures + ["no end in error of the jog; lines: %s" % (lines or "none")]
    if found.group(1) != "1":
        failures.append("the line names joint %s: %s" % (found.group(1), found.group(0)))
    if seen - released > JOG_END_S:
        failures.append("the jog ended in error %.2f s after the release (at most %.1f)" % (seen - released, JOG_END_S))
    print("jogshort %s: '%s' %.2f s after the release" % ("canopen" if canopen else "modules",
                                                         found.group(0), seen - released))
    return failures


def quiet(build, canopen, seconds):
    """The demo's own repeating program on healthy drives: no fault line in the whole run."""
    failures = []
    with DemoStack(build, prefix="belvanto-faults-", simulator=canopen_sim() if canopen else None) as stack:
        if canopen:
            stack.edit(ROBOT, lambda t: t.replace('Protocol="JXRCANV2"', 'Protocol="CANopen_IPO"'))
        stack.start()
        stack.start_controller(connected=connected_line(canopen))
        stack.enable_and_start()
        mark = time.time()
        time.sleep(seconds)
        out = stack.output()
        stack.stop()
        frames = stack.frames()
    lines = [l for l in out.splitlines() if any(w in l for w in QUIET_FAULTS)]
    if lines:
        failures.append("%d fault lines:\n%s" % (len(lines), "\n".join(lines[:10])))
    if not [t for t in moving_after(set_points(frames), mark) if t >= mark + seconds - 5.0]:
        failures.append("the program did not run to the end")
    print("quiet %s: %.0f s of the demo program, %d fault lines"
          % ("canopen" if canopen else "modules", seconds, len(lines)))
    return failures


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    case = sys.argv[2] if len(sys.argv) > 2 else ""
    rest, _, protocol = case.rpartition("-")
    kind, _, ms = rest.partition("-")
    if protocol not in ("modules", "canopen"):
        print("unknown case '%s'" % case)
        return 2
    canopen = protocol == "canopen"
    try:
        if kind in ("creep", "drift"):
            failures = faulted_set_point(build, kind, canopen)
        elif kind == "wander":
            failures = wander(build, canopen)
        elif kind == "silent":
            failures = silent(build, canopen)
        elif kind == "batch":
            failures = batch(build, canopen)
        elif kind in ("releasestall", "faultstall") and ms.isdigit():
            failures = jog_stall(build, kind == "faultstall", int(ms), canopen)
        elif kind == "cartjogfault":
            failures = cart_jog_fault(build, canopen)
        elif kind == "jogshort":
            failures = jog_short(build, canopen)
        elif kind == "quiet":
            failures = quiet(build, canopen, float(sys.argv[3]) if len(sys.argv) > 3 else 300.0)
        else:
            print("unknown case '%s'" % case)
            return 2
    except RuntimeError as e:
        failures = [str(e)]
    for f in failures[:20]:
        print("FAILED (%s):" % case, f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
