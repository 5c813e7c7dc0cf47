#!/usr/bin/python3
"""Motion within its limits on every transition, on the virtual bus: the demo arm (maker's
protocol, 10 ms cycle, JointVelocities 40 deg/s, JointAccelerations 140 deg/s^2, jog
deceleration 360 deg/s^2), each row started while A1 cruises (at its JointVelocities unless
the row's own override or jog says less). The set-points are read from the hub's pcap and
judged by motion_oracle.py: every joint's speed <= 1.01 x JointVelocities and every
acceleration <= 1.15 x JointAccelerations, or x the jog's deceleration on the jog rows. The
exit row ends the controller with SIGTERM while A1 jogs at full jog speed: the jog brakes at
its deceleration, and the drives' disable frames come only once A1 is at rest.

The rows whose names begin with "joint_" run with the robot file's planner switched to the
joint-space one ("01Joint"): the demo's own program, a blended joint program and a Linear
into a Circular, each as it is and with a pause and resume, a stop and an override dip.

    /usr/bin/python3 tests/control/demo_motion_limits.py BUILD_DIR [ROW...]

Without rows it runs them all. Prints each row's peaks; exits 1 when a row fails.
"""
import os
import re
import signal
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
sys.path.insert(0, HERE)
from demo_stack import EMULATOR, PROJECT, ROBOT, DemoStack, wait_for  # noqa: E402
import motion_oracle  # noqa: E402

JOINTS = (16, 32, 48, 64)
GEAR = {16: 190.0, 32: 190.0, 48: 190.0, 64: 100.0}  # the demo robot file's GearScale
PERIOD = 0.010
VELOCITY = {j: 40.0 for j in JOINTS}
ACCELERATION = {j: 140.0 for j in JOINTS}
JOG_DECELERATION = {j: 360.0 for j in JOINTS}
# Rows that bring the cruise to rest: the time to standstill is reported.
HALTS = ("pause", "stop", "reference", "override_down_hvp", "joint_pause", "joint_stop")
# The robot file's planner for the "joint_" rows.
JOINT_SPACE = "01Joint"

HEADER = ('<?xml version="1.0" encoding="utf-8"?>\n<Program>\n  <Header Software="V980-13-030" '
          'RobotType="JXRPivra4" RobotName="Demo" GripperType="" VelocitySetting="1" />\n')


def joint(nr, a, vel=100, smooth=0):
    return ('  <Joint Nr="%d" a1="%g" a2="%g" a3="%g" a4="%g" velPercent="%d" acc="100" smooth="%g" '
            'AbortCondition="false" />\n' % (nr, a[0], a[1], a[2], a[3], vel, smooth))


CRUISE = HEADER + joint(1, (120, 10, 60, 20)) + "</Program>\n"
REVERSAL = HEADER + joint(1, (40, 10, 60, 20), smooth=10) + joint(2, (0, 10, 60, 20)) + "</Program>\n"
ARC = (HEADER + joint(1, (0, 20, 90, 70)) +
       '  <Circular Nr="2" AbortCondition="false" vel="120" acc="100" smooth="0" useAngle="false" angle="0" '
       'Source="numerical" p1x="224.7" p1y="60" p1z="271.1" p2x="224.7" p2y="120" p2z="272.1" a="0" b="180" '
       'c="0" e1="0" e2="0" e3="0" />\n</Program>\n')
# From the pose of (0, 20, 90, 70) (x 265.7, z 271.1) a line blended into an arc.
LINE_ARC = (HEADER + joint(1, (0, 20, 90, 70)) +
            '  <Linear Nr="2" x="300" y="-40" z="271.1" a="0" b="180" c="0" e1="0" e2="0" e3="0" vel="120" acc="100" '
            'smooth="20" AbortCondition="false" />\n'
            '  <Circular Nr="3" AbortCondition="false" vel="120" acc="100" smooth="0" useAngle="false" angle="0" '
            'Source="numerical" p1x="265.7" p1y="40" p1z="271.1" p2x="224.7" p2y="120" p2z="272.1" a="0" b="180" '
            'c="0" e1="0" e2="0" e3="0" />\n</Program>\n')
# A blended joint program whose blend turns no joint back, then a stop and the way back.
JOINT_BLEND = (HEADER + joint(1, (40, 20, 60, 20), smooth=10) + joint(2, (80, 35, 40, 50)) +
               joint(3, (0, 10, 60, 20)) + "</Program>\n")


class Hvp:
    """An HVP client whose replies are read and dropped."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.counter = 0
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass

    def send(self, payload):
        self.counter += 1
        self.sock.sendall(("HVPSTART %d %s HVPEND\n" % (self.counter, payload)).encode())


def modbus_write(port, register, value):
    """Function 06 (write single register) on unit 1."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, 6, register, value))
        s.recv(64)


class Row:
    """program: the program's text, or DEMO for the demo's own program, or None (jog rows);
    generator: the robot file's planner, when not its own."""

    def __init__(self, name, jog, action, program=CRUISE, override=100, panel=False, box=False, start=None,
                 cruise=1.5, generator=None):
        self.name, self.jog, self.action, self.program = name, jog, action, program
        self.override, self.panel, self.box, self.start, self.cruise = override, panel, box, start, cruise
        self.generator = generator


DEMO = "demo"


def console_steps(key, n):
    return lambda r: [r.stack.type(key + "\n") or time.sleep(0.03) for _ in range(n)]


def hvp(payload):
    return lambda r: r.hvp.send(payload)


def panel(*lines):
    def act(r):
        for line in lines:
            r.panel_line(line)
            time.sleep(0.1)
    return act


def alive_jog(r, seconds=5.0):
    end = time.time() + seconds
    while time.time() < end:
        r.hvp.send("ALIVEJOG 100 0 0 0 0 0 0 0 0")
        time.sleep(0.05)
    r.hvp.send("ALIVEJOG 0 0 0 0 0 0 0 0 0")


def jog_console(key, seconds):
    def act(r):
        console_steps(key, 10)(r)
        time.sleep(seconds)
    return act


def pause_and_resume(r):
    r.hvp.send("CMD PauseProgram")
    time.sleep(1.5)
    r.hvp.send("CMD StartProgram")
    time.sleep(6.0)


def override_dip(r):
    r.hvp.send("CMD Override 30")
    time.sleep(1.5)
    r.hvp.send("CMD Override 100")
    time.sleep(6.0)


def joint_space_rows(name, program, cruise, whole):
    """The program on the joint-space planner as it is (for whole seconds) and with each
    change once it moves."""
    return [
        Row("joint_%s" % name, False, lambda r: time.sleep(whole), program=program, cruise=0.0,
            generator=JOINT_SPACE),
        Row("joint_%s_pause" % name, False, pause_and_resume, program=program, cruise=cruise, generator=JOINT_SPACE),
        Row("joint_%s_stop" % name, False, hvp("CMD StopProgram"), program=program, cruise=cruise,
            generator=JOINT_SPACE),
        Row("joint_%s_override" % name, False, override_dip, program=program, cruise=cruise, generator=JOINT_SPACE),
    ]
def exit_while_jogging(r):
    """Jogs A1 at full jog speed over HVP, then SIGTERM while the jog goes on."""
    def jog():
        try:
            r.hvp.send("ALIVEJOG 100 0 0 0 0 0 0 0 0")
        except OSError:
            pass  # the controller has gone

    end = time.time() + 2.0
    while time.time() < end:
        jog()
        time.sleep(0.05)
    r.exit_at = time.time()
    r.stack.controller.send_signal(signal.SIGTERM)
    while r.stack.controller.poll() is None and time.time() < r.exit_at + 15:
        jog()
        time.sleep(0.05)


def disable_frames(frames, since):
    """Times of the maker's disable commands to the joint modules after since."""
    return [t for t, i, d in frames if i in JOINTS and t >= since and len(d) == 2 and d[0] == 0x01 and d[1] == 0x0A]


def jog_panel(r):
    r.panel_line("axis 0 0")  # panel mode 0: jog 1 = -axis 0, the panel's full deflection
    time.sleep(8.0)
    r.panel_line("axis 0 128")


ROWS = [
    Row("override_up_hvp", False, hvp("CMD Override 100"), override=10),
    Row("override_down_hvp", False, hvp("CMD Override 0")),
    Row("override_up_modbus", False, lambda r: modbus_write(r.stack.modbus_port, 187, 10000), override=10),
    Row("override_down_modbus", False, lambda r: modbus_write(r.stack.modbus_port, 187, 1000)),
    Row("override_up_panel", False, panel("override 100", "button 60", "button 0"), override=10, panel=True),
    Row("override_down_panel", False, panel("override 10", "button 60", "button 0"), panel=True),
    Row("override_up_console", False, console_steps("o", 9), override=10),
    Row("override_down_console", False, console_steps("l", 9)),
    Row("pause", False, hvp("CMD PauseProgram")),
    Row("stop", False, hvp("CMD StopProgram")),
    Row("reference", False, hvp("CMD ReferenceSingleJoint 0")),
    Row("reset", False, hvp("CMD Reset")),
    Row("enable", False, hvp("CMD Enable")),
    Row("reversing_blend", False, lambda r: time.sleep(3.0), program=REVERSAL, cruise=0.0),
    Row("arc", False, lambda r: time.sleep(4.0), program=ARC, cruise=0.0),
    Row("jointjog_console", True, jog_console("q", 5.0), program=None),
    Row("jointjog_hvp", True, alive_jog, program=None),
    Row("jointjog_panel", True, jog_panel, program=None, panel=True),
    Row("exit_jointjog", True, exit_while_jogging, program=None),
    Row("cartjog_box", True, jog_console("c", 3.0), program=None, box=True, start=(0, 20, 90, 70)),
    Row("cartjog_reach", True, jog_console("q", 3.0), program=None, start=(0, 30, 60, 0)),
    Row("cartjog_base_axis", True, jog_console("w", 6.0), program=None, start=(-85.5, 62.3, -72, 9.7)),
    Row("joint_pause", False, hvp("CMD PauseProgram"), generator=JOINT_SPACE),
    Row("joint_stop", False, hvp("CMD StopProgram"), generator=JOINT_SPACE),
] + joint_space_rows("demo", DEMO, 6.0, 24.0) + joint_space_rows("blend", JOINT_BLEND, 1.5, 8.0) + \
    joint_space_rows("line_arc", LINE_ARC, 4.5, 8.0)


class Run:
    def __init__(self, stack, row):
        self.stack, self.row = stack, row
        self.hvp = None
        self.panel_in = None
        self.exit_at = None

    def panel_line(self, line):
        self.panel_in.write((line + "\n").encode())
        self.panel_in.flush()

    def prepare(self):
        s, row = self.stack, self.row
        program = row.program
        if row.start is not None:
            program = HEADER + joint(1, row.start) + "</Program>\n"
        name = "DemoStart.xml"
        if program is not None and program != DEMO:
            name = "MotionLimits.xml"
            with open(os.path.join(s.root, "Data/Programs", name), "w") as f:
                f.write(program)
        s.edit(PROJECT, lambda t: t.replace('File="DemoStart.xml" Override="50" Repeat="True"',
                                            'File="%s" Override="%d" Repeat="False"' % (name, row.override)))
        if row.generator is not None:
            s.edit(ROBOT, lambda t: t.replace('GeneratorType="02Linear"', 'GeneratorType="%s"' % row.generator))
        if row.box:
            s.edit(PROJECT, lambda t: t.replace('<VirtualBox active="False"', '<VirtualBox active="True"')
                   .replace('zMin="0"', 'zMin="190"'))
        if row.panel:
            import subprocess
            tty = os.path.join(s.root, "panel.tty")
            s.env["BELVANTO_PANEL_PORTS"] = tty
            sim = subprocess.Popen(EMULATOR + [s.build + "/tools/panelsim/belvanto-panelsim", "--link", tty],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            s.children.append(sim)
            self.panel_in = sim.stdin
            if not wait_for(lambda: os.path.islink(tty), 10):
                raise RuntimeError("no panel")

    def run(self):
        s, row = self.stack, self.row
        s.start()
        self.prepare()
        s.start_controller()
        self.hvp = Hvp(s.hvp_port)
        if row.program is not None or row.start is not None:
            s.enable_and_start()
            if row.start is not None:
                time.sleep(4.0)  # to the start joints; then Cartesian base
                s.type("8\n")
                time.sleep(0.3)
            else:
                time.sleep(row.cruise)
        else:
            s.type("2\n")
            time.sleep(1.5)
        began = time.time()
        row.action(self)
        time.sleep(1.5)
        ended = time.time()
        out = s.output()
        s.stop()
        return s.frames(), began, ended, out


def judge(row, frames, began, ended, out, exit_at=None):
    points = motion_oracle.set_points(frames, JOINTS)
    limit = JOG_DECELERATION if row.jog else ACCELERATION
    since = began - (0.0 if row.start is not None else 0.5)
    failures, summary = motion_oracle.judge(points, PERIOD, GEAR, VELOCITY, limit, since=since, until=ended)
    # The row moved at all (a loaded host's stalls restart the path from rest and slow it, so
    # the window alone may hold little of it).
    moved = any(abs(max(p[1] for p in c) - min(p[1] for p in c)) > 2 * GEAR[j] for j, c in
                ((j, [p for p in points[j] if p[0] <= ended]) for j in JOINTS) if len(c) > 1)
    if not moved:
        failures.append("nothing moved")
    if row.generator is not None:
        # The planner the row asks for, and its programs run without a planning fault.
        if "PathGenerator_%s" % row.generator not in out:
            failures.append("the robot file's planner is not %s" % row.generator)
        for fault in re.findall(r"[^\n]*(?:refused before motion|PathGen Error|Exception during path)[^\n]*", out):
            failures.append("planning: " + fault.strip())
    if exit_at is not None:
        # The drives are switched off only once the jog has braked to rest.
        a1 = [p for p in points[JOINTS[0]] if p[0] >= exit_at]
        rest = exit_at + motion_oracle.at_rest_after(points[JOINTS[0]], exit_at, ended)
        disables = disable_frames(frames, exit_at)
        moving = [p for p in points[JOINTS[0]] if exit_at - 0.1 <= p[0] <= exit_at]
        speed = abs(moving[-1][1] - moving[0][1]) / GEAR[JOINTS[0]] / max(moving[-1][0] - moving[0][0], 1e-6) \
            if len(moving) > 1 else 0.0
        summary.append("A1 at %.1f deg/s at the SIGTERM, at rest %.3f s after it, first disable frame %s"
                       % (speed, rest - exit_at, "%.3f s after it" % (disables[0] - exit_at) if disables else "never"))
        if speed < 0.9 * 40.0:
            failures.append("A1 was not jogging at full jog speed at the SIGTERM (%.1f deg/s)" % speed)
        if not a1 or not disables:
            failures.append("no set-point or no disable frame after the SIGTERM")
        elif disables[0] < rest:
            failures.append("disable frame %.3f s before A1 came to rest" % (rest - disables[0]))
    if row.name in HALTS:
        # From the request to A1's last changed set-point: the ramp's braking, the request's
        # way to the loop and the last counts of the jerk-limited end.
        rest = motion_oracle.at_rest_after(points[JOINTS[0]], began, ended)
        summary.append("A1 at rest %.3f s after the request (v/a %.3f s)"
                       % (rest, VELOCITY[JOINTS[0]] / ACCELERATION[JOINTS[0]]))
    return failures, summary


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    wanted = sys.argv[2:]
    rows = [r for r in ROWS if not wanted or r.name in wanted]
    if wanted and len(rows) != len(wanted):
        print("unknown row in", wanted, "; rows:", " ".join(r.name for r in ROWS))
        return 2
    failed = False
    for row in rows:
        with DemoStack(build, prefix="belvanto-limits-") as stack:
            run = Run(stack, row)
            try:
                frames, began, ended, out = run.run()
            except RuntimeError as e:
                print("FAILED (%s):" % row.name, e)
                failed = True
                continue
        failures, summary = judge(row, frames, began, ended, out, run.exit_at)
        print("%s:" % row.name)
        for line in summary:
            print("  " + line)
        for f in failures:
            print("FAILED (%s): %s" % (row.name, f))
        failed = failed or bool(failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
