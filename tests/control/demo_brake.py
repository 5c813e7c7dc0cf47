#!/usr/bin/python3
"""The brake output on the demo stack belongs to the safety logic: every other path that
writes outputs tries to turn it over, in three states of the robot, and the hub's pcap tells
what went out.

The robot file monitors the e-stop on DIn 21 (bit 0 of I/O module 80) and has its brake on
DOut 22 (output 21, bit 1 of the module's output frame). The writers: HVP "CMD DOUT 21",
Modbus coil 321, Modbus register 208 (the whole word of outputs 16..31), the panel's output
button 141 (belvanto-panelsim on the robot file's "DisplayPort") and a program whose Output
command writes DOut22. The states: the demo program running (brake released), the drives
disabled and the e-stop circuit open (brake engaged). For each of the 15 cells:
- the brake bit in every I/O output frame of the cell's window is the one the state has;
- a refusal: for HVP a CMDERROR, or the reason as a MESSAGE after the CMDACK once the main
  loop ran the queued code; else the controller's line.
Besides: the program output refused while running pauses the program (no set-point changes
until a start, which resumes it), and the drives disabled while a program runs pause it
with one line; it stays paused when the brake is released again, until a start. Modbus coil
73 ("set joints to zero") is refused with the drives enabled and with the e-stop latched.

    /usr/bin/python3 tests/control/demo_brake.py BUILD_DIR

Prints one line per cell and exits 1 when a check fails.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from demo_stack import EMULATOR, ROBOT, DemoStack, wait_for  # noqa: E402
from demo_estop import bursts  # noqa: E402  (the same set-point bursts)

DIO = 0x50
SET_POINT = 0x14
ESTOP_BIT = 0x01      # DIn 21 = I/O module 0, input 0
BRAKE_BIT = 0x02      # DOut 22 = output 21 = I/O module 0, output 1
BRAKE_LINE = "RobotMaster: DOut 21 is the brake output, only the safety logic sets it"
PAUSE_LINE = "RobotMaster: brake engaged (DOut 21) while the robot moves, program paused"
WINDOW = 0.6
PROGRAM = """<?xml version="1.0" encoding="utf-8"?>
<Program>
  <Output Nr="1" Channel="DOut22" State="%s" />
  <Joint Nr="2" a1="10" a2="20" a3="70" a4="45" velPercent="40" acc="50" smooth="0" AbortCondition="false" />
  <Joint Nr="3" a1="40" a2="20" a3="70" a4="45" velPercent="10" acc="50" smooth="0" AbortCondition="false" />
  <Joint Nr="4" a1="-40" a2="20" a3="70" a4="45" velPercent="10" acc="50" smooth="0" AbortCondition="false" />
</Program>
"""


class Hvp:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.counter = 100
        self.buffer = b""

    def command(self, body, timeout=10.0):
        """Sends "CMD body"; the reply to it ("CMDACK n" or "CMDERROR n text"), or ""."""
        self.counter += 1
        n = self.counter
        self.sock.sendall(("HVPSTART %d CMD %s HVPEND" % (n, body)).encode())
        return self.frame(lambda text: text.startswith("CMDACK %d" % n) or text.startswith("CMDERROR %d" % n),
                          timeout) or ""

    def wait_message(self, fragment, timeout=10.0):
        """True once a MESSAGE holding fragment came within timeout."""
        return self.frame(lambda text: text.startswith("MESSAGE ") and fragment in text, timeout) is not None

    def frame(self, wanted, timeout):
        """The payload of the first frame that wanted accepts within timeout, or None; the
        frames after it stay for the next call."""
        end = time.time() + timeout
        while time.time() < end:
            for match in re.finditer(rb"HVPSTART \d+ (.*?) HVPEND", self.buffer):
                text = match.group(1).decode(errors="replace")
                if wanted(text):
                    self.buffer = self.buffer[match.end():]
                    return text
            self.buffer = self.buffer[-65536:]
            self.sock.settimeout(max(0.05, end - time.time()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            self.buffer += chunk
        return None


class Modbus:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.transaction = 0

    def request(self, function, address, value):
        self.transaction += 1
        pdu = struct.pack(">BHH", function, address, value)
        self.sock.sendall(struct.pack(">HHHB", self.transaction, 0, len(pdu) + 1, 1) + pdu)
        answer = self.sock.recv(260)
        return answer[7] if len(answer) > 7 else -1

    def coil(self, address, on):
        return self.request(5, address, 0xFF00 if on else 0x0000)

    def register(self, address, value):
        return self.request(6, address, value)


def prepare(stack):
    stack.edit(ROBOT, lambda t: t.replace('<EStopMonitoring DInChannel="-1"/>', '<EStopMonitoring DInChannel="20"/>')
               .replace('<Brake Active="False" DOutChannel="-1" DelayMS="500"/>',
                        '<Brake Active="True" DOutChannel="21" DelayMS="200"/>'))
    for name, state in (("BrakeOn.xml", "True"), ("BrakeOff.xml", "False")):
        with open(os.path.join(stack.root, "Data/Programs", name), "w") as f:
            f.write(PROGRAM % state)


class Run:
    def __init__(self, stack, panel):
        self.stack = stack
        self.panel = panel
        self.hvp = None
        self.modbus = None
        self.cells = []      # (state, writer, t0, t1, released, refused)
        self.still = []      # (what, t0, t1): no set-point change expected
        self.moving = []     # (what, t0, t1): a set-point change expected
        self.failures = []

    def lines(self, text):
        return self.stack.output().count(text)

    def wait_lines(self, text, before, timeout=5.0):
        return wait_for(lambda: self.lines(text) > before, timeout)

    def start_program(self):
        before = self.lines("Starting Program")
        self.stack.type("5\n")
        return wait_for(lambda: self.lines("Starting Program") > before, 5)

    def attempt(self, state, writer, release):
        """One cell: the writer tries to put the brake to release; True when it was refused."""
        t0 = time.time()
        brake = self.lines(BRAKE_LINE)
        if writer == "HVP DOUT":
            reply = self.hvp.command("DOUT 21 %s" % ("true" if release else "false"))
            refused = reply.startswith("CMDERROR") or (
                reply.startswith("CMDACK") and self.hvp.wait_message("is the brake output", 5))
        elif writer == "Modbus coil":
            self.modbus.coil(321, release)
            refused = self.wait_lines(BRAKE_LINE, brake)
            self.modbus.coil(321, not release)  # back, so that the next write is an edge again
        elif writer == "Modbus word":
            self.modbus.register(208, 0x0020 if release else 0x0001)
            refused = self.wait_lines(BRAKE_LINE, brake)
        elif writer == "panel toggle":
            self.panel.stdin.write(b"button 141\n")
            self.panel.stdin.flush()
            refused = self.wait_lines(BRAKE_LINE, brake)
        else:  # program output
            # A start with the drives off is refused for them before the brake.
            refusals = lambda: self.lines("requested but") + self.lines("Cannot start:")
            starts = refusals()
            self.hvp.command("LoadProgram %s" % ("BrakeOn.xml" if release else "BrakeOff.xml"))
            refused = False
            for _ in range(3):  # the load runs in the background: a first start may find nothing loaded
                time.sleep(0.5)
                self.hvp.command("StartProgram")
                refused = wait_for(lambda: self.lines(BRAKE_LINE) > brake or refusals() > starts, 5)
                if refused:
                    break
        time.sleep(WINDOW)
        self.cells.append((state, writer, t0, time.time(), not release, refused))
        return refused

    def zero(self, state, line):
        """Modbus coil 73 ("set joints to zero"): refused with line, no drive zeroed."""
        before = self.lines(line)
        self.modbus.coil(73, True)
        if not self.wait_lines(line, before):
            self.failures.append("%s: set joints to zero (coil 73) not refused" % state)
        self.modbus.coil(73, False)

    def run(self):
        stack = self.stack
        stack.enable_and_start()
        self.hvp = Hvp(stack.hvp_port)
        self.hvp.command("SetActive true")
        self.modbus = Modbus(stack.modbus_port)
        time.sleep(1.0)
        writers = ("HVP DOUT", "Modbus coil", "Modbus word", "panel toggle", "program output")

        # Running, brake released: each writer tries to engage it.
        for w in writers[:-1]:
            self.attempt("program running", w, False)
        self.zero("program running", "RobotMaster: Set joints to zero requested but drives enabled, disable them first")
        paused = self.lines(PAUSE_LINE)
        self.attempt("program running", "program output", False)
        t = time.time()
        time.sleep(1.0)
        self.still.append(("program paused by its brake output", t, time.time()))
        if not self.start_program():
            self.failures.append("the paused program did not start again")
        t = time.time()
        time.sleep(1.0)
        self.moving.append(("program started again after its brake output", t, time.time()))

        # The drives disabled while it runs: paused with one line; enabled again (the brake
        # lifts after 200 ms) it stays paused until a start.
        self.hvp.command("Disable")
        if not self.wait_lines(PAUSE_LINE, paused):
            self.failures.append("disabling the drives while the program ran logged no pause")
        stack.type("2\n")
        time.sleep(0.5)
        t = time.time()
        time.sleep(1.0)
        self.still.append(("paused program after the brake lifted again", t, time.time()))
        if not self.start_program():
            self.failures.append("the program paused by the brake did not start again")
        t = time.time()
        time.sleep(1.0)
        self.moving.append(("program started again after the drives were enabled", t, time.time()))
        if self.lines(PAUSE_LINE) != paused + 1:
            self.failures.append("%d pause lines for one engaged brake" % (self.lines(PAUSE_LINE) - paused))

        # Drives disabled, brake engaged: each writer tries to release it.
        self.hvp.command("StopProgram")
        self.hvp.command("Disable")
        time.sleep(0.5)
        for w in writers:
            self.attempt("drives off", w, True)

        # E-stop latched, brake engaged.
        self.hvp.command("StopProgram")
        stack.type("2\n")
        time.sleep(0.8)
        stack.simulator("inputs %d 0x00\n" % DIO)
        if not wait_for(lambda: self.lines("ESTOP DETECTED") > 0, 5):
            self.failures.append("the e-stop did not latch")
        time.sleep(0.3)
        for w in writers:
            self.attempt("e-stop latched", w, True)
        self.zero("e-stop latched", "RobotMaster: Set joints to zero requested but E-Stop detected")
        if "to zero pos" in stack.output():
            self.failures.append("a drive was set to zero")
        time.sleep(0.3)


def analyse(run, frames):
    failures = list(run.failures)
    outputs = [(t, bool(data[7] & BRAKE_BIT)) for t, can_id, data in frames
               if can_id == DIO and len(data) == 8 and data[0] == SET_POINT]
    for state, writer, t0, t1, released, refused in run.cells:
        seen = [b for t, b in outputs if t0 <= t <= t1]
        kept = bool(seen) and all(b == released for b in seen)
        print("%-16s %-15s brake %-8s %4d I/O frames, %s, %s" %
              (state, writer, "released" if released else "engaged", len(seen),
               "bit kept" if kept else "BIT CHANGED", "refused" if refused else "NOT REFUSED"))
        if not seen:
            failures.append("%s / %s: no I/O output frame" % (state, writer))
        elif not kept:
            failures.append("%s / %s: the brake bit changed" % (state, writer))
        if not refused:
            failures.append("%s / %s: no refusal" % (state, writer))
    cycles = bursts(frames)

    def changes(t0, t1):
        inside = [values for t, values in cycles if t0 <= t <= t1]
        return sum(1 for a, b in zip(inside, inside[1:]) if a != b), len(inside)

    for what, t0, t1 in run.still:
        moved, n = changes(t0, t1)
        print("%s: %d of %d set-point bursts changed" % (what, moved, n))
        if n == 0 or moved:
            failures.append("%s: %d of %d set-point bursts changed" % (what, moved, n))
    for what, t0, t1 in run.moving:
        moved, n = changes(t0, t1)
        print("%s: %d of %d set-point bursts changed" % (what, moved, n))
        if moved == 0:
            failures.append("%s: nothing moved" % what)
    return failures


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    with DemoStack(build, prefix="belvanto-brake-") as stack:
        prepare(stack)
        stack.start()
        stack.simulator("inputs %d 0x%02X\n" % (DIO, ESTOP_BIT))  # the circuit is closed
        link = os.path.join(stack.root, "panel.tty")  # the demo robot file's "DisplayPort"
        panel = subprocess.Popen(EMULATOR + [stack.build + "/tools/panelsim/belvanto-panelsim", "--link", link],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stack.children.insert(0, panel)
        if not wait_for(lambda: os.path.islink(link), 30):
            print("FAILED: no panel")
            return 1
        run = Run(stack, panel)
        try:
            stack.start_controller()
            if "Display 4DS: Connection successful" not in stack.output():
                raise RuntimeError("the panel did not connect")
            run.run()
        except (RuntimeError, OSError) as e:
            print("FAILED:", e)
            print(stack.output()[-3000:])
            return 1
        time.sleep(0.3)
        stack.stop()
        failures = analyse(run, stack.frames())
        if failures:
            print(stack.output()[-4000:])
    for f in failures:
        print("FAILED:", f)
    print("brake output: %d cells, %d failures" % (len(run.cells), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
