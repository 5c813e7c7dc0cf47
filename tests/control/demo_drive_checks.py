#!/usr/bin/python3
"""What the controller trusts of its drives and I/O modules, on the demo stack (the drive
simulator or the CANopen simulator on the virtual bus); the checks read the hub's pcap.

    /usr/bin/python3 tests/control/demo_drive_checks.py BUILD_DIR CASE

CASE is one of:
  estop-silent-modules, estop-silent-canopen
      The I/O module carrying the monitored e-stop input (DIn 21, module 80) stops answering
      while a program runs: "ESTOP DETECTED" with the reason within DETECT_S of its last
      answer, and the motion brakes to rest within the joints' limits (motion oracle), at rest
      within DETECT_S plus the joints' own stopping time plus STOP_MARGIN_S of that answer.
  estop-late-modules, estop-late-canopen
      The same module's answers come LATE_MS late for LATE_S: no e-stop, the program runs on
      within the joints' limits.
  following-{hold,count,none}-{modules,canopen}, following-clear-modules
      Joint 1 (CAN ID 16) stops following its set-points (hold), follows one count per
      set-point (count), or follows (none, the control run) during a program: the program
      stops within FOLLOW_STOP_S with the joint's "following error" line and never reports
      "Program done" after the fault, the other joints brake to rest within their limits,
      joint 1 keeps its set-point until its drive alone is switched off (one disable frame,
      or "disable operation" on CANopen) and is then set where it stands; the control run
      shows no such line and ends its passes ("Program done"). clear: held, then the jam
      clears, a reset and an enable: joint 1 never moves more than one cycle at
      JointVelocities between answers.
  canopen-startup
      CANopen with the e-stop monitored: no "ESTOP DETECTED" at start-up, and the first reset
      and enable ("2") after it enables every drive.
  position-{glitch,offset}-{reset,enable,motion}
      Joint 2 (CAN ID 48) reports its position 30 deg off: for 100 answers (glitch) or from then
      on (offset), at rest before a reset ("1") or an enable ("2") or during a program. No
      set-point step above one cycle at JointVelocities reaches an enabled drive; the joint's
      error line.
  refall-estop-modules, refall-estop-canopen
      The e-stop opens during reference-all: every module sent a reference command is halted
      within 3 cycles (a disable frame, or the CANopen halt bit) after the input frame that
      reports the open circuit.
  parameter-abort
      CANopen: node 32 aborts a download of its parameter file: the line, the error PARAM in
      the STATUS an HVP client is sent, and the drive is never sent "enable operation".

Prints the figures and exits 1 when a check fails.
"""
import os
import re
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from demo_stack import PROJECT, ROBOT, DemoStack, wait_for  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The same bus decoding, demo robot and back-and-forth program as the drive-silence check.
from demo_drive_silence import GEAR, JOINTS, MAX_VELOCITY, PERIOD, PROGRAM, set_points  # noqa: E402

import motion_oracle  # noqa: E402

DIO = 80
# A silent e-stop module: detected within DETECT_S of its last answer, and at rest within the
# joints' own stopping time (JointVelocities/JointAccelerations + JointAccelerations/
# JointAccelerationIncs, the demo robot file's) plus STOP_MARGIN_S after that.
DETECT_S = 1.0
STOP_MARGIN_S = 0.2
ACCELERATION = 140.0  # deg/s^2, the demo robot file's JointAccelerations
JERK = 240.0          # deg/s^3, its JointAccelerationIncs
STOPPING_S = MAX_VELOCITY / ACCELERATION + ACCELERATION / JERK
# Its answers late by two cycles for 10 s: nothing latches.
LATE_MS = 20
LATE_S = 10.0
# A joint that stops following: the program stops within this of the fault.
FOLLOW_STOP_S = 1.5
FOLLOW_JOINT = 16
MOVED = 2             # counts: a set-point change beyond rounding
GLITCH_JOINT = 48
GLITCH_COUNTS = int(30 * GEAR[GLITCH_JOINT])

PARAMETERS = """<?xml version="1.0" encoding="utf-8"?>
<CANopenParameter>
  <Parameter NodeID="32" Name="vendor object" AdressHex="2FFF" SubAdressHex="0" SizeInByte="4" ValueDec="7"/>
</CANopenParameter>
"""


def canopen_sim(homing_ms=None):
    argv = ["tools/canopensim/belvanto-canopensim"] + [a for j in JOINTS for a in ("--drive", str(j))]
    argv += ["--io", str(DIO)]
    if homing_ms is not None:
        argv += ["--homing-ms", str(homing_ms)]
    return argv


def prepare(stack, canopen, estop):
    with open(os.path.join(stack.root, "Data/Programs/ChecksTest.xml"), "w") as f:
        f.write(PROGRAM)
    stack.edit(PROJECT, lambda t: t.replace('File="DemoStart.xml" Override="50"', 'File="ChecksTest.xml" Override="100"'))
    if canopen:
        stack.edit(ROBOT, lambda t: t.replace('Protocol="JXRCANV2"', 'Protocol="CANopen_IPO"'))
    if estop:
        stack.edit(ROBOT, lambda t: t.replace('<EStopMonitoring DInChannel="-1"/>', '<EStopMonitoring DInChannel="20"/>'))


def connected_line(canopen):
    return "CANopen: Connection succeeded" if canopen else "ProtocolJXRCANV2: Connection succeeded"


def bursts(points):
    """One burst a cycle: (time of its first frame, {id: counts})."""
    out = []
    for t, joint, counts in points:
        if not out or joint in out[-1][1]:
            out.append((t, {}))
        out[-1][1][joint] = counts
    return out


def moving_after(points, since):
    """The bursts after since that move some joint against the burst before."""
    out = []
    previous = None
    for t, values in bursts(points):
        if previous is not None and t > since:
            if any(j in previous and abs(v - previous[j]) > MOVED for j, v in values.items()):
                out.append(t)
        previous = values
    return out


def enable(stack, extra=None, attempts=15):
    """Types "2" (reset, enable) until the enable is logged (and extra, when given)."""
    before = stack.output().count("RobotMaster: Enabling Motors")
    for _ in range(attempts):
        stack.type("2\n")
        if wait_for(lambda: stack.output().count("RobotMaster: Enabling Motors") > before and
                    (extra is None or extra()), 1.5):
            return True
    return False


# ---------------------------------------------------------------- e-stop module silent / late

def oracle(frames, since, until):
    """The motion oracle's failures and summary over the set-points of [since, until]."""
    points = {j: [] for j in JOINTS}
    for t, joint, counts in set_points(frames):
        points[joint].append((t, counts))
    limits = {j: MAX_VELOCITY for j in JOINTS}
    accelerations = {j: ACCELERATION for j in JOINTS}
    return motion_oracle.judge(points, PERIOD, GEAR, limits, accelerations, since=since, until=until)


def estop_module(build, canopen, late):
    failures = []
    with DemoStack(build, prefix="belvanto-checks-", simulator=canopen_sim() if canopen else None) as stack:
        prepare(stack, canopen, estop=True)
        stack.start()
        stack.simulator("inputs %d 1\n" % DIO)  # the circuit is closed
        stack.start_controller(connected=connected_line(canopen))
        stack.enable_and_start()
        time.sleep(1.5)  # moving
        mark = time.time()
        seen = None
        if late:
            stack.simulator("late %d %d %d\n" % (DIO, LATE_MS, int(LATE_S * 1000)))
            time.sleep(LATE_S)
        else:
            stack.simulator("silent %d 3000\n" % DIO)
            if wait_for(lambda: "ESTOP DETECTED" in stack.output(), DETECT_S + 1.0, step=0.01):
                seen = time.time()
            time.sleep(max(0.0, mark + 2.5 - time.time()))
        out = stack.output()
        stack.stop()
        frames = stack.frames()
    answer_id = 0x180 + DIO if canopen else DIO + 1
    answers = [t for t, can_id, _ in frames if can_id == answer_id]
    moving = moving_after(set_points(frames), mark - 0.5)
    if not [t for t in moving if t < mark]:
        failures.append("no motion before the %s" % ("late answers" if late else "silence"))
    name = "canopen" if canopen else "modules"
    if late:
        end = mark + LATE_S
        if "ESTOP DETECTED" in out:
            lines = out.splitlines()
            k = next(i for i, l in enumerate(lines) if "ESTOP DETECTED" in l)
            failures.append("an e-stop on late answers:\n" + "\n".join(lines[max(0, k - 10):k + 1]))
        if not [t for t in moving if end - 1.0 <= t <= end]:
            failures.append("the program did not run on through the late answers")
        late_answers = [t for t in answers if mark + 0.5 <= t <= end]
        if not late_answers:
            failures.append("no answer of the I/O module while late")
        oracle_failures, summary = oracle(frames, mark - 0.5, end)
        failures += oracle_failures
        print("%s: I/O answers %d ms late for %.0f s, %d of them, no e-stop, program moving %.1f s into it"
              % (name, LATE_MS, LATE_S, len(late_answers), (max(moving) - mark) if moving else 0.0))
        print("\n".join(summary))
        return failures
    last = max([t for t in answers if t < mark + 1.0] or [0.0])
    if last == 0.0:
        return failures + ["no answer of the I/O module before the silence"]
    line = [l for l in out.splitlines() if "ESTOP DETECTED" in l and "not answering" in l]
    if len(line) != 1:
        failures.append("no single 'ESTOP DETECTED' line with the reason:\n" + "\n".join(
            l for l in out.splitlines() if any(w in l for w in ("ESTOP", "E-Stop", "Enabling", "Resetting Joints",
                                                                "Starting Program", "Pausing", "answering"))))
    if seen is None or seen - last > DETECT_S:
        failures.append("'ESTOP DETECTED' not within %.1f s of the module's last answer" % DETECT_S)
    rest = max([t for t in moving if t < mark + 2.5] or [last])
    bound = DETECT_S + STOPPING_S + STOP_MARGIN_S
    if rest - last > bound:
        failures.append("at rest %.3f s after the module's last answer (at most %.3f s)" % (rest - last, bound))
    if [t for t in moving if rest < t < mark + 2.5]:
        failures.append("moved again after coming to rest")
    oracle_failures, summary = oracle(frames, mark - 0.5, mark + 2.5)
    failures += oracle_failures
    print("%s: e-stop module silent, 'ESTOP DETECTED' seen %.3f s after its last answer, at rest %.3f s after it "
          "(bound %.3f s)" % (name, (seen - last) if seen else -1.0, rest - last, bound))
    print("\n".join(summary))
    return failures


# ---------------------------------------------------------------- following error

def following(build, kind, canopen):
    failures = []
    with DemoStack(build, prefix="belvanto-checks-", simulator=canopen_sim() if canopen else None) as stack:
        prepare(stack, canopen, estop=False)
        stack.start()
        stack.start_controller(connected=connected_line(canopen))
        stack.enable_and_start()
        # Into the first move: joint 1 is on its way to 30 deg.
        time.sleep(1.2)
        mark = time.time()
        if kind in ("hold", "clear"):
            stack.simulator("hold %d\n" % FOLLOW_JOINT)
        elif kind == "count":
            stack.simulator("follow %d 1\n" % FOLLOW_JOINT)
        time.sleep(FOLLOW_STOP_S + 1.0 if kind != "none" else 6.0)
        cleared = None
        if kind == "clear":
            # The jam clears while the drive is powered; then the operator's reset and enable.
            cleared = time.time()
            stack.simulator("follow %d 0\n" % FOLLOW_JOINT)
            time.sleep(0.5)
            stack.type("1\n")
            time.sleep(1.0)
            enable(stack)
            time.sleep(1.0)
        out = stack.output()
        stack.stop()
        frames = stack.frames()
    moving = moving_after(set_points(frames), mark - 0.5)
    name = "%s %s" % ("canopen" if canopen else "modules", kind)
    if not [t for t in moving if t < mark]:
        failures.append("no motion before the fault")
    line = "joint 1 following error: commanded"
    if kind == "none":
        end = mark + 6.0
        if "following error" in out:
            failures.append("a following error in the control run:\n" + "\n".join(
                l for l in out.splitlines() if "following error" in l))
        if "Program done" not in out:
            failures.append("no pass of the program came to its end")
        if not [t for t in moving if end - 1.0 <= t <= end]:
            failures.append("the program did not run on")
        oracle_failures, summary = oracle(frames, mark - 1.0, end)
        failures += oracle_failures
        print("%s: no following error, %d passes done" % (name, out.count("Program done")))
        print("\n".join(summary))
        return failures
    if out.count(line) != 1:
        failures.append("%d lines '%s':\n%s" % (out.count(line), line, "\n".join(
            l for l in out.splitlines() if "following" in l or "Pausing" in l or "Hardware" in l)))
    stopped = max([t for t in moving if t < mark + FOLLOW_STOP_S + 1.0] or [mark])
    if stopped - mark > FOLLOW_STOP_S:
        failures.append("the program still moved %.3f s after the fault (at most %.1f s)" % (stopped - mark,
                                                                                              FOLLOW_STOP_S))
    fault_log = out[out.find(line):] if line in out else out
    if "Program done" in fault_log:
        failures.append("'Program done' after the following error")
    oracle_failures, summary = oracle(frames, mark - 1.0, mark)
    failures += oracle_failures
    # From the fault to rest the other joints brake along the path within their limits; the
    # joint that stopped following keeps its set-point, its drive alone is switched off, and
    # it is then set where it stands.
    disables = {}
    for t, can_id, d in frames:
        # Until the operator's own commands (clear) or the exit's.
        if t < mark or t >= (cleared if cleared is not None else mark + FOLLOW_STOP_S + 0.9):
            continue
        if not canopen and can_id in JOINTS and list(d[:2]) == [0x01, 0x0A]:
            disables[can_id] = disables.get(can_id, 0) + 1
        elif (canopen and can_id - 0x600 in JOINTS and len(d) == 8 and d[0] == 0x2B and d[1] == 0x40
              and d[2] == 0x60 and d[3] == 0 and d[4] == 0x07):
            disables[can_id - 0x600] = disables.get(can_id - 0x600, 0) + 1
    if disables != {FOLLOW_JOINT: 1}:
        failures.append("disables sent after the fault (CAN ID: count) %s, not one to joint 1 alone" % disables)
    oracle_failures, summary = oracle(frames, mark, mark + FOLLOW_STOP_S + 1.0)
    failures += [f for f in oracle_failures if not f.startswith("joint %d:" % FOLLOW_JOINT)]
    print("\n".join(l for l in summary if not l.startswith("joint %d:" % FOLLOW_JOINT)))
    if "drive fault while moving" not in fault_log:
        failures.append("no controlled stop for the fault")
    if not canopen:
        answer = FOLLOW_JOINT + 1
        measured = [(t, struct.unpack(">i", bytes(d[1:5]))[0]) for t, can_id, d in frames
                    if can_id == answer and len(d) == 8]
        sent = [(t, c) for t, j, c in set_points(frames) if j == FOLLOW_JOINT]
        rest = mark + FOLLOW_STOP_S + 0.9
        last_sent = [c for t, c in sent if t <= rest]
        last_measured = [c for t, c in measured if t <= rest]
        if last_sent and last_measured and abs(last_sent[-1] - last_measured[-1]) > 2:
            failures.append("joint 1 left %.3f deg ahead of where it stands" % ((last_sent[-1] - last_measured[-1]) /
                                                                               GEAR[FOLLOW_JOINT]))
        if kind == "clear":
            step = MAX_VELOCITY * PERIOD * GEAR[FOLLOW_JOINT] + 1
            after = [(t, c) for t, c in measured if t >= cleared - 0.1]
            largest = max([abs(b[1] - a[1]) for a, b in zip(after, after[1:])] or [0])
            if largest > step:
                failures.append("joint 1 moved %.3f deg between two answers after the jam cleared"
                                % (largest / GEAR[FOLLOW_JOINT]))
            if "Enabling Motors" not in out[out.find(line):]:
                failures.append("no enable after the jam cleared")
            print("%s: the jam cleared, reset and enabled: the largest step between two answers %.3f deg "
                  "(one cycle at maximum velocity %.3f deg)" % (name, largest / GEAR[FOLLOW_JOINT],
                                                                 MAX_VELOCITY * PERIOD))
    print("%s: the program stopped %.3f s after the fault, the line %s" % (name, stopped - mark,
                                                                            "logged" if line in out else "missing"))
    return failures


# ---------------------------------------------------------------- CANopen start-up

def canopen_startup(build):
    failures = []
    with DemoStack(build, prefix="belvanto-checks-", simulator=canopen_sim()) as stack:
        prepare(stack, True, estop=True)
        stack.start()
        stack.simulator("inputs %d 1\n" % DIO)  # the circuit is closed
        stack.start_controller(connected=connected_line(True))
        # Start-up done: the drives and then the I/O module are set up, and the module sends
        # its inputs (until then an enable is refused as "not read yet").
        ready = "NMT-Request ENTER_OPERATIONAL for device %d" % DIO
        if not wait_for(lambda: ready in stack.output(), 60):
            return failures + ["the I/O module was not set up:\n" + stack.output()[-3000:]]
        time.sleep(1.0)
        mark = time.time()
        stack.type("2\n")
        wait_for(lambda: "RobotMaster: Enabling Motors" in stack.output(), 10)
        time.sleep(1.0)
        out = stack.output()
        stack.stop()
        frames = stack.frames()
    for text in ("ESTOP DETECTED", "requested but E-Stop"):
        if text in out:
            failures.append("'%s' at start-up:\n%s" % (text, "\n".join(
                l for l in out.splitlines() if "E-Stop" in l or "ESTOP" in l)))
    if out.count("RobotMaster: Enabling Motors") != 1:
        failures.append("the first reset and enable did not enable")
    # Every drive reports "operation enabled" in its status word after the one "2".
    enabled = {node for t, can_id, d in frames
               if t > mark and can_id - 0x180 in JOINTS and len(d) >= 2 and (d[0] & 0x6F) == 0x27
               for node in [can_id - 0x180]}
    if enabled != set(JOINTS):
        failures.append("drives enabled after the first enable: %s" % sorted(enabled))
    print("canopen start-up: no e-stop, drives enabled by the first enable: %s" % sorted(enabled))
    return failures


# ---------------------------------------------------------------- position glitch / offset

def enabled_windows(frames):
    """{joint: [(from, to)]}: while the module's answers report no "motor not enabled"."""
    windows = {j: [] for j in JOINTS}
    state = {}
    for t, can_id, data in frames:
        joint = can_id - 1
        if joint in JOINTS and len(data) == 8:
            on = (data[0] & 0x04) == 0
            if on and not state.get(joint):
                windows[joint].append([t, None])
            elif not on and state.get(joint):
                windows[joint][-1][1] = t
            state[joint] = on
    return windows


def is_enabled(windows, joint, t):
    return any(a <= t and (b is None or t <= b) for a, b in windows[joint])


def position(build, kind, moment):
    failures = []
    with DemoStack(build, prefix="belvanto-checks-") as stack:
        prepare(stack, False, estop=False)
        stack.start()
        stack.start_controller()
        if moment == "motion":
            stack.enable_and_start()
            time.sleep(1.0)
        else:
            enable(stack)  # enabled at rest
            time.sleep(1.0)
        mark = time.time()
        if kind == "glitch":
            stack.simulator("glitch %d %d 100\n" % (GLITCH_JOINT, GLITCH_COUNTS))
        else:
            stack.simulator("offset %d %d\n" % (GLITCH_JOINT, GLITCH_COUNTS))
        time.sleep(0.15)
        if moment == "reset":
            stack.type("1\n")
        elif moment == "enable":
            stack.type("2\n")
        time.sleep(1.5)
        out = stack.output()
        stack.stop()
        frames = stack.frames()
    windows = enabled_windows(frames)
    largest = 0.0
    last = {}
    for t, joint, counts in set_points(frames):
        if joint in last and t >= mark - 0.5 and is_enabled(windows, joint, t):
            step = abs(counts - last[joint])
            largest = max(largest, step / GEAR[joint])
            if step > MAX_VELOCITY * PERIOD * GEAR[joint] + 1:
                failures.append("joint %d stepped %.3f deg while enabled, %.3f s after the %s"
                                % (joint, step / GEAR[joint], t - mark, kind))
        last[joint] = counts
    if "joint 2 (CAN ID %d) position implausible" % GLITCH_JOINT not in out:
        failures.append("no line for the implausible position")
    if moment in ("reset", "enable") and "not taken over" not in out:
        failures.append("no line for the set-point not taken over")
    if moment == "motion" and "Pausing Program" not in out[out.find("position implausible"):]:
        failures.append("the program was not paused after the line")
    print("%s at %s: largest set-point step to an enabled drive %.3f deg (one cycle at maximum velocity %.3f deg)"
          % (kind, moment, largest, MAX_VELOCITY * PERIOD))
    return failures


# ---------------------------------------------------------------- e-stop during reference-all

def refall_estop(build, canopen):
    failures = []
    simulator = canopen_sim(homing_ms=20000) if canopen else None
    with DemoStack(build, prefix="belvanto-checks-", simulator=simulator) as stack:
        prepare(stack, canopen, estop=True)
        if not canopen:
            # Every search runs until the e-stop stops it.
            stack.simulator_argv = ["tools/drivesim/belvanto-drivesim", os.path.join(stack.root, ROBOT),
                                    "--dio", str(DIO), "--reference-delay", "20000"]
        stack.start()
        stack.simulator("inputs %d 1\n" % DIO)
        stack.start_controller(connected=connected_line(canopen))
        started = "CANopen: Starting to reference joint" if canopen else "JXRCAN2: Starting to reference joint"
        for _ in range(10):
            enable(stack)
            time.sleep(1.0)
            stack.type("9\n")  # reference all (refused until the drives are enabled)
            if wait_for(lambda: started in stack.output(), 5):
                break
        else:
            failures.append("no referencing started:\n" + stack.output()[-2000:])
            return failures
        time.sleep(1.0)
        mark = time.time()
        stack.simulator("inputs %d 0\n" % DIO)
        time.sleep(1.0)
        out = stack.output()
        stack.stop()
        frames = stack.frames()
    # The input frame that first reports the open circuit.
    answer_id = 0x180 + DIO if canopen else DIO + 1
    bit = (lambda d: d[0] & 1) if canopen else (lambda d: d[7] & 1 if len(d) == 8 else 1)
    opened = next((t for t, can_id, d in frames if can_id == answer_id and t >= mark - 0.05 and d and
                   bit(d) == 0), None)
    if opened is None:
        return failures + ["no input frame with the open circuit"]
    cycles = [t for t, can_id, _ in frames if t > opened and
              ((canopen and can_id == 0x80) or (not canopen and can_id == DIO))]
    limit = cycles[3] if len(cycles) > 3 else opened + 0.5
    sent, halted = set(), {}
    for t, can_id, d in frames:
        if canopen:
            node = can_id - 0x600
            if node in JOINTS and len(d) == 8 and d[1] == 0x40 and d[2] == 0x60:
                word = d[4] | (d[5] << 8)
                if (word & 0x100) and t >= opened and node not in halted:
                    halted[node] = t
        else:
            if can_id in JOINTS and len(d) == 2 and d[0] == 0x01:
                if d[1] == 0x0B and t < opened:
                    sent.add(can_id)
                elif d[1] == 0x0A and t >= opened and can_id not in halted:
                    halted[can_id] = t
    if canopen:
        # In the IPO profile 0x1F is also the set-point stream's controlword: the log tells.
        sent = {int(n) for n in re.findall(r"CANopen: Starting to reference joint (\d+)", out)}
    if not sent:
        failures.append("no module was sent a reference command")
    for node in sorted(sent):
        if node not in halted:
            failures.append("module %d was not halted" % node)
        elif halted[node] > limit:
            failures.append("module %d halted %.1f ms after the opening, later than 3 cycles"
                            % (node, (halted[node] - opened) * 1000))
    if "ESTOP DETECTED" not in out:
        failures.append("no 'ESTOP DETECTED' line")
    if os.environ.get("BELVANTO_CHECKS_DEBUG"):
        for t, can_id, d in frames:
            if opened - 0.03 <= t <= opened + 0.08:
                print("%8.1f ms  %03X  %s" % ((t - opened) * 1000, can_id, bytes(d).hex()))
        print("\n".join(l for l in out.splitlines() if "ESTOP" in l or "Referenc" in l or "referenc" in l))
    print("%s: e-stop during reference-all, %d modules sent a reference command, halted after %s ms"
          % ("canopen" if canopen else "modules", len(sent),
             ", ".join("%.1f" % ((halted[n] - opened) * 1000) for n in sorted(halted) if n in sent)))
    return failures


# ---------------------------------------------------------------- parameter download abort

def status_error(port, timeout=5.0):
    """The ERROR word of the first STATUS an HVP client is sent, or None."""
    end = time.time() + timeout
    data = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        while time.time() < end:
            sock.settimeout(max(0.05, end - time.time()))
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
            found = re.search(rb"HVPSTART \d+ STATUS .*? ERROR (\S+) .*?HVPEND", data)
            if found:
                return found.group(1).decode(errors="replace")
    return None


def parameter_abort(build):
    failures = []
    with DemoStack(build, prefix="belvanto-checks-", simulator=canopen_sim()) as stack:
        prepare(stack, True, estop=False)
        with open(os.path.join(stack.root, "Data/Robots/JXRPivra4/CANopenParameter.xml"), "w") as f:
            f.write(PARAMETERS)
        stack.start()
        stack.start_controller(connected=connected_line(True))
        if not enable(stack):
            failures.append("no enable")
        time.sleep(2.0)
        error = status_error(stack.hvp_port)
        out = stack.output()
        stack.stop()
        frames = stack.frames()
    line = "CANopen: Joint 1 (node 32) aborted the download of parameter 0x2FFF:00"
    if out.count(line) != 1:
        failures.append("%d lines '%s'" % (out.count(line), line))
    if "Enable of joint 1 (node 32) refused" not in out:
        failures.append("no refusal line for the enable:\n" + "\n".join(
            l for l in out.splitlines() if "32" in l and ("CANopen" in l or "Enabl" in l))[-3000:])
    enables = [t for t, can_id, d in frames if can_id == 0x600 + 32 and len(d) == 8 and d[1] == 0x40
               and d[2] == 0x60 and (d[4] & 0x0F) == 0x0F]
    if enables:
        failures.append("node 32 was sent 'enable operation' %d times" % len(enables))
    others = [n for n in (16, 48, 64) if any(can_id == 0x600 + n and len(d) == 8 and d[1] == 0x40 and d[2] == 0x60
                                             and (d[4] & 0x0F) == 0x0F for _, can_id, d in frames)]
    if len(others) != 3:
        failures.append("the other drives were not enabled: %s" % others)
    if error != "PARAM":
        failures.append("STATUS shows the error '%s', not PARAM" % error)
    print("parameter abort: node 32 sent 'enable operation' %d times, the other drives enabled: %s, STATUS error %s"
          % (len(enables), others, error))
    return failures


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    case = sys.argv[2] if len(sys.argv) > 2 else ""
    if case.startswith("estop-silent-") or case.startswith("estop-late-"):
        failures = estop_module(build, case.endswith("canopen"), case.startswith("estop-late-"))
    elif case.startswith("following-"):
        _, kind, protocol = case.split("-")
        failures = following(build, kind, protocol == "canopen")
    elif case == "canopen-startup":
        failures = canopen_startup(build)
    elif case.startswith("position-"):
        _, kind, moment = case.split("-")
        failures = position(build, kind, moment)
    elif case.startswith("refall-estop-"):
        failures = refall_estop(build, case.endswith("canopen"))
    elif case == "parameter-abort":
        failures = parameter_abort(build)
    else:
        print("unknown case '%s'" % case)
        return 2
    for f in failures[:20]:
        print("FAILED (%s):" % case, f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
