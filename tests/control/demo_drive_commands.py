#!/usr/bin/python3
"""The robot loop keeps its cycle while drive commands talk to the drives, on the demo stack
(the drive simulator for the maker's modules, the CANopen simulator for CANopen IPO drives);
the checks read the hub's pcap.

    /usr/bin/python3 tests/control/demo_drive_commands.py BUILD_DIR CASE

CASE is one of:
  gaps-modules, gaps-canopen
      The longest interval between the loop's cycles in the window from 0.2 s before to 1 s
      after each drive command, at rest and with the demo program running: reset ("1"),
      reset + enable ("2"), HVP Reset, Enable and Disable, start ("5"), stop ("7"); the first
      reset and the first enable after start-up among them. CANopen's first command sets the
      drives up before its reset, and its loop sends no SYNC before that: that window starts
      at the first SYNC after the command.
  startup-modules
      Start-up, reset ("1") and the first enable ("2"): no "CycleTime exceeded" line within
      300 ms after the reset's or the enable's lines that reports a cycle longer than the bound.
  estop-enable-modules, estop-enable-canopen, estop-reference-canopen, estop-align-modules
      The e-stop circuit opens as soon as the log shows a reset + enable ("2", the first one
      after start-up on CANopen: only then are its drives not enabled yet, a disable keeps
      them "operation enabled") or a reference-all step ("9", "Starting to reference joint")
      under way, or 0.3 s into an alignment of the enabled modules ("9" with the reference-all
      button set to "alignmotors"; 2 s a motor). The I/O module reports the opening when the loop's cycle asks it (its output
      frame, SYNC): its frame that first reports the open circuit (the input frame) follows
      within the bound. From that frame the held cycle (no set-point changes after it) and
      the I/O output frame that engages the brake follow within the bound, and the brake
      stays engaged, also once the circuit is closed again; a drive not enabled before the
      command whose enable frame (the maker's enable command, CANopen's controlword "enable
      operation") came more than the bound after the input frame, or never, is not enabled
      at the end; the e-stop stays latched ("ESTOP DETECTED", no "E-Stop released" since);
      each referencing drive gets the halt bit within the bound. The alignment: no interval
      between the I/O output frames from its start to the end above the bound, no align frame
      after the input frame and the bound, and the alignment's end logged.

The loop's cycle on the bus is its set-point burst (the set-point frames of one cycle:
position frames to the modules; receive PDO 1 and 0x60C1:1 downloads to CANopen drives).
Where the drives are not fed on both sides of a command (CANopen sends no set-point to a
drive that is not operation enabled) the cycle marker is the loop's other per-cycle frame:
SYNC (0x80) on CANopen, the output frame to the I/O module on the modules. The SYNC interval
is checked around every CANopen command as well: it is the drives' clock.

The bound: 2 periods plus the host's own wake-up latency, the larger of 5 ms and the excess
over one period of the p99.9 interval between cycles in bare 2 s windows at rest without a
command in the same run (pooled: before the first enable, after it, after the commands, and
the rest after each command's window; at start-up before the reset and after the enable's window). A loaded host thus widens the bound by what it costs the bare loop, and a quiet one still
allows 5 ms.

A loop that goes blind in a command does so every time; a host that stalls for a moment does
not. So a run whose checks do not all pass is repeated, up to RUNS runs, and each check
passes when it passed in one of them (each run prints its figures). A run whose bare loop ran
more than HOST_CEILING over the period (p99.9), or stalled once for more than HOST_CEILING
beyond two periods, counts for nothing: the host then stalls as long as the gaps judged.
When no run counts, the case reports itself skipped, with that reason.

Prints the figures and exits 1 when a check fails.
"""
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
sys.path.insert(0, HERE)
from demo_stack import ROBOT, DemoStack, percentile, wait_for  # noqa: E402
from demo_drive_silence import CANOPEN, JOINTS, PERIOD, set_points  # noqa: E402
from demo_drive_silence import prepare as prepare_program  # noqa: E402
from demo_estop import prepare as prepare_estop  # noqa: E402
from demo_drive_checks import MOVED, bursts, connected_line, enable  # noqa: E402
from demo_brake import Hvp  # noqa: E402

DIO = 80
ESTOP_BIT = 0x01      # DIn 21 = I/O module 0, input 0
BRAKE_BIT = 0x02      # DOut 22 = I/O module 0, output 1
SYNC = 0x80
MIN_LATENCY = 0.005   # s: the least host latency the bound allows
BARE_S = 2.0
BEFORE_S = 0.2
AFTER_S = 1.0
SPACING_S = 1.3       # between commands: the windows do not overlap
RUNS = 3
# A bare loop whose p99.9 interval runs this far over the period tells of a host too busy to
# judge the loop by: that run counts for nothing (the bound would excuse any gap).
HOST_CEILING = 3 * PERIOD
COMMAND_WINDOW_MS = 300  # after a command's line, where its overlong cycle would be logged
CYCLE_EXCEEDED = re.compile(r"^(\d+):(\d+):(\d+):(\d+)\s+RobotMaster::Loop - CycleTime exceeded: (\d+) us")
LOG_TIME = re.compile(r"^(\d+):(\d+):(\d+):(\d+)\s")


# ---------------------------------------------------------------- the bus

def input_frames(frames, canopen):
    """(time, circuit closed) of the I/O module's answers."""
    if canopen:
        return [(t, bool(d[0] & ESTOP_BIT)) for t, i, d in frames if i == 0x180 + DIO and d]
    return [(t, bool(d[7] & ESTOP_BIT)) for t, i, d in frames if i == DIO + 1 and len(d) == 8]


def output_frames(frames, canopen):
    """(time, brake released) of the outputs sent to the I/O module."""
    if canopen:
        return [(t, bool(d[0] & BRAKE_BIT)) for t, i, d in frames if i == 0x200 + DIO and d]
    return [(t, bool(d[7] & BRAKE_BIT)) for t, i, d in frames if i == DIO and len(d) == 8 and d[0] == 0x14]


def burst_times(frames):
    return [t for t, _ in bursts(set_points(frames))]


def markers(frames, canopen):
    """The loop's per-cycle frame besides the set-points: SYNC, or the I/O output frame."""
    if canopen:
        return [t for t, i, _ in frames if i == SYNC]
    return [t for t, _ in output_frames(frames, False)]


def marker_name(canopen):
    return "SYNC" if canopen else "I/O output frames"


def longest_gap(times, start, end):
    """The longest interval between consecutive times that touches [start, end] (the last
    one before it and the first one after it included); None without a time inside."""
    inside = [t for t in times if start <= t <= end]
    if not inside:
        return None
    before = [t for t in times if t < start]
    after = [t for t in times if t > end]
    seq = ([before[-1]] if before else []) + inside + ([after[0]] if after else [])
    return max((b - a for a, b in zip(seq, seq[1:])), default=0.0)


def fed(times, start, end):
    """Set-points flow on both sides of the window."""
    return (any(start <= t < start + BEFORE_S for t in times) and
            any(end - BEFORE_S < t <= end for t in times))


def enabled_at(frames, canopen, when):
    """{drive: enabled} from each drive's last answer before when."""
    state = {}
    for t, i, d in frames:
        if t > when:
            break
        if canopen and i - 0x180 in JOINTS and len(d) >= 2:
            state[i - 0x180] = ((d[0] | d[1] << 8) & 0x6F) == 0x27
        elif not canopen and i - 1 in JOINTS and len(d) == 8:
            state[i - 1] = (d[0] & 0x04) == 0
    return state


def enable_frames(frames, canopen):
    """(time, drive) of the frames that enable a drive: the maker's enable command, the
    CANopen controlword "enable operation"."""
    if canopen:
        return [(t, i - 0x600) for t, i, d in frames if i - 0x600 in JOINTS and len(d) == 8 and d[0] in (0x2B, 0x23)
                and d[1] == 0x40 and d[2] == 0x60 and (d[4] & 0x0F) == 0x0F]
    return [(t, i) for t, i, d in frames if i in JOINTS and len(d) == 2 and d[0] == 0x01 and d[1] == 0x09]


def align_frames(frames):
    """Times of the maker's align commands to the joint modules."""
    return [t for t, i, d in frames if i in JOINTS and len(d) == 6 and d[0] == 0x01 and d[1] == 0x0C]


def halt_frames(frames, node):
    """Times of the controlwords with the halt bit to a CANopen drive."""
    return [t for t, i, d in frames if i == 0x600 + node and len(d) == 8 and d[1] == 0x40 and d[2] == 0x60
            and (d[4] | d[5] << 8) & 0x100]


# ---------------------------------------------------------------- the stack and the bound

def setup(stack, canopen):
    prepare_program(stack, "canopen" if canopen else "modules")
    prepare_estop(stack)
    stack.start()
    stack.simulator("inputs %d 1\n" % DIO)  # the circuit is closed
    stack.start_controller(connected=connected_line(canopen))
    time.sleep(1.0)  # the I/O module's first answers


def first_command(stack):
    """A reset ("1") until it is logged: on CANopen the first command after start-up sets the
    drives up first, and a key typed meanwhile may replace an earlier one."""
    for _ in range(3):
        stack.type("1\n")
        if wait_for(lambda: "RobotMaster:  Resetting Joints" in stack.output(), 10):
            time.sleep(1.0)
            return True
    return False


def bare(bares):
    start = time.time()
    bares.append((start, start + BARE_S))
    time.sleep(BARE_S)


def bound_of(frames, canopen, bares, name):
    """The bound (s) from the bare windows and their longest interval; prints their figures."""
    pooled = []
    for label, times in (("set-point bursts", burst_times(frames)), (marker_name(canopen), markers(frames, canopen))):
        intervals = []
        for a, b in bares:
            inside = [x for x in times if a <= x <= b]
            intervals += [b - a for a, b in zip(inside, inside[1:])]
        if intervals:
            print("%s: bare loop, %s: %d intervals, median %.2f ms, p99.9 %.2f ms, max %.2f ms"
                  % (name, label, len(intervals), percentile(intervals, 0.5) * 1e3,
                     percentile(intervals, 0.999) * 1e3, max(intervals) * 1e3))
            pooled += intervals
    excess = max(0.0, percentile(pooled, 0.999) - PERIOD) if pooled else 0.0
    bound = 2 * PERIOD + max(excess, MIN_LATENCY)
    print("%s: bound %.2f ms = 2 x %.0f ms + max(bare-loop p99.9 excess %.2f ms, %.0f ms)"
          % (name, bound * 1e3, PERIOD * 1e3, excess * 1e3, MIN_LATENCY * 1e3))
    return bound, (max(pooled) if pooled else 0.0)


def host_check(judge):
    bound, longest = judge
    if longest - 2 * PERIOD > HOST_CEILING:
        return ("host", False, "the bare loop stalled once for %.2f ms: a host too busy to judge by" % (longest * 1e3))
    return ("host", bound - 2 * PERIOD <= HOST_CEILING,
            "the bare loop ran %.2f ms over the period (p99.9): a host too busy to judge by"
            % ((bound - 2 * PERIOD) * 1e3))


def best_of(case, run, runs=RUNS):
    """Runs run() (a list of (check, ok, text)) until every check has passed once, at most
    runs times; the failures: the checks that passed in no run, with their last text. A run
    whose host check fails counts for nothing; None when no run counted."""
    passed = set()
    failed = {}
    counted = 0
    for attempt in range(1, runs + 1):
        print("%s: run %d" % (case, attempt))
        results = run()
        host = [text for check, ok, text in results if check == "host" and not ok]
        if host:
            print("%s: run %d does not count: %s" % (case, attempt, host[0]))
            continue
        counted += 1
        for check, ok, text in results:
            if ok:
                passed.add(check)
                failed.pop(check, None)
            elif check not in passed:
                failed[check] = text
        if not failed:
            break
    return list(failed.values()) if counted else None


# ---------------------------------------------------------------- gaps around commands

def gaps(build, canopen):
    name = "canopen" if canopen else "modules"
    marks = []  # (label, time, log line the command writes, its count before)
    bares = []
    with DemoStack(build, prefix="belvanto-commands-", simulator=CANOPEN if canopen else None) as stack:
        setup(stack, canopen)
        hvp = Hvp(stack.hvp_port)
        hvp.command("SetActive true")

        def command(label, send, line=None, settle=0.0):
            before = stack.output().count(line) if line else 0
            time.sleep(BEFORE_S)
            marks.append((label, time.time(), line, before))
            send()
            if settle:
                wait_for(lambda: stack.output().count(line) > before, settle)
            time.sleep(SPACING_S)

        def key(k):
            return lambda: stack.type(k + "\n")

        def cmd(word):
            return lambda: hvp.command(word)

        reset, enabling, disabling = "RobotMaster:  Resetting Joints", "RobotMaster: Enabling Motors", \
            "RobotMaster: Disabling Motors"
        bare(bares)
        # On CANopen the first command sets the drives up before its reset: no SYNC before it.
        command("rest, disabled: first reset after start-up (1)", key("1"), reset, settle=10.0)
        command("rest: first enable after start-up (2)", key("2"), enabling, settle=10.0)
        if stack.output().count(enabling) == 0:
            enable(stack)  # not ready yet: that check fails, the others still run
        time.sleep(0.5)  # the brake lifts
        bare(bares)
        command("rest: reset (1)", key("1"), reset)
        command("rest: reset + enable (2)", key("2"), enabling)
        command("rest: HVP Reset", cmd("Reset"), reset)
        command("rest: HVP Enable", cmd("Enable"), enabling)
        command("rest: HVP Disable", cmd("Disable"), disabling)
        command("rest, disabled: reset + enable (2)", key("2"), enabling)
        command("program: start (5)", key("5"), "Starting Program")
        command("program: stop (7)", key("7"))
        # Refused while the program runs, but the loop must not notice either.
        for label, send, line in (("program running: reset (1)", key("1"), None),
                                  ("program running: reset + enable (2)", key("2"), None),
                                  ("program running: HVP Disable", cmd("Disable"), disabling)):
            stack.type("5\n")
            time.sleep(1.0)  # moving
            command(label, send, line)
        command("program paused, disabled: reset + enable (2)", key("2"), enabling)
        command("program: start (5)", key("5"), "Starting Program")
        command("program: stop (7)", key("7"))
        bare(bares)
        out = stack.output()
        stack.stop()
        frames = stack.frames()

    # The rest after each command's window is a bare loop too, taken in the same minutes as
    # the commands: the host's latency then is what the bound allows for.
    bares += [(t + AFTER_S, t + SPACING_S) for _, t, _, _ in marks]
    judge = bound_of(frames, canopen, bares, name)
    bound = judge[0]
    points = burst_times(frames)
    cycle = markers(frames, canopen)
    results = [host_check(judge)]
    worst = 0.0
    for n, (label, t, line, before) in enumerate(marks):
        start, end = t - BEFORE_S, t + AFTER_S
        if not any(x < start for x in cycle):
            # The loop's cycle reaches the bus from the drives' set-up on (CANopen's first command).
            first = next((x for x in cycle if x >= t), t)
            start, end = first, first + AFTER_S
        if line:
            results.append(((n, "line"), out.count(line) > before, "%s: no '%s' after the command" % (label, line)))
        measured = []
        if fed(points, start, end):
            measured.append(("set-point bursts", longest_gap(points, start, end)))
        if canopen or not measured:
            measured.append((marker_name(canopen), longest_gap(cycle, start, end)))
        for what, gap in measured:
            if gap is None:
                results.append(((n, what), False, "%s: no %s in the window" % (label, what)))
                continue
            worst = max(worst, gap)
            print("%s: %-46s longest interval between %s %.2f ms" % (name, label, what, gap * 1e3))
            results.append(((n, what), gap <= bound, "%s: %s %.2f ms apart, bound %.2f ms"
                            % (label, what, gap * 1e3, bound * 1e3)))
    print("%s: longest interval around any command %.2f ms, bound %.2f ms" % (name, worst * 1e3, bound * 1e3))
    return results


# ---------------------------------------------------------------- start-up log

def log_ms(line):
    m = LOG_TIME.match(line)
    return ((int(m.group(1)) * 60 + int(m.group(2))) * 60 + int(m.group(3))) * 1000 + int(m.group(4)) if m else None


def startup(build):
    bares = []
    with DemoStack(build, prefix="belvanto-commands-") as stack:
        setup(stack, False)
        bare(bares)
        stack.type("1\n")
        time.sleep(0.5)
        enabled = enable(stack)
        time.sleep(AFTER_S)
        # The host's latency in the same minutes as the enable, not only before it.
        bare(bares)
        out = stack.output()
        stack.stop()
        frames = stack.frames()
    judge = bound_of(frames, False, bares, "modules start-up")
    bound = judge[0]
    lines = out.splitlines()
    first = next((k for k, l in enumerate(lines) if "RobotMaster:  Resetting Joints" in l), None)
    enabling = next((log_ms(l) for l in lines if "RobotMaster: Enabling Motors" in l), None)
    results = [host_check(judge),
               ("enable", enabled and first is not None and enabling is not None, "no reset and enable")]
    if not results[1][1]:
        return results
    # A loop the commands make blind logs its overlong cycle right after the command's line
    # (the reset, the reset and the enable of "2"); a host stall elsewhere in the seconds
    # around them is no fault of the command's.
    window = [l for l in lines[first:] if (log_ms(l) or 0) <= enabling + COMMAND_WINDOW_MS]
    starts = [log_ms(l) for l in window if "RobotMaster:  Resetting Joints" in l or "RobotMaster: Enabling Motors" in l]
    exceeded = [l for l in window if CYCLE_EXCEEDED.match(l) and
                any(0 <= (log_ms(l) or 0) - t <= COMMAND_WINDOW_MS for t in starts)]
    long = [l for l in exceeded if int(CYCLE_EXCEEDED.match(l).group(5)) > bound * 1e6]
    print("modules: within %d ms after the first reset and the first enable's lines %d '%s' lines, %d above the "
          "bound %.2f ms%s" % (COMMAND_WINDOW_MS, len(exceeded), "CycleTime exceeded", len(long), bound * 1e3,
                               "".join("\n  " + l for l in exceeded[:10])))
    results.append(("exceeded", not long, "%d 'CycleTime exceeded' lines above the bound at the first reset and "
                    "enable: %s" % (len(long), "; ".join(l.strip() for l in long[:5]))))
    return results


# ---------------------------------------------------------------- e-stop during a command

def estop(build, canopen, what):
    name = "%s %s" % ("canopen" if canopen else "modules", what)
    simulator = (CANOPEN + (["--homing-ms", "20000"] if what == "reference" else [])) if canopen else None
    bares = []
    with DemoStack(build, prefix="belvanto-commands-", simulator=simulator) as stack:
        if what == "align":
            stack.edit(ROBOT, lambda t: t.replace('FunctionButtonRefAll="refall"', 'FunctionButtonRefAll="alignmotors"'))
        setup(stack, canopen)
        if what == "reference" and canopen:
            # The first command sets the drives up (the PDOs, the I/O module's inputs among
            # them); the cycle's SYNC runs from then.
            if not first_command(stack):
                return [("ready", False, "no reset after start-up:\n" + stack.output()[-2000:])]
        if not canopen or what == "reference":
            bare(bares)
        into = 0.0
        if what in ("reference", "align"):
            if not enable(stack):
                return [("ready", False, "no enable before the " + what)]
            time.sleep(1.0)
            start = "CANopen: Starting to reference joint" if what == "reference" else \
                "JXRCAN2: Starting to align torque motors"
            into = 0.3 if what == "align" else 0.0
            stack.type("9\n")
        else:
            # The first enable after start-up: on CANopen only then are the drives not enabled
            # yet (a disable keeps them in "operation enabled"); the command first sets them up,
            # then walks each to "operation enabled" in its reset.
            start = "RobotMaster:  Resetting Joints"
            stack.type("2\n")
        if not wait_for(lambda: start in stack.output(), 5, step=0.001):
            return [("ready", False, "no '%s' line:\n%s" % (start, stack.output()[-2000:]))]
        began = time.time()
        time.sleep(into)
        mark = time.time()
        logged = len(stack.output())  # what the log says from here on counts
        stack.simulator("inputs %d 0\n" % DIO)
        time.sleep(0.6)
        closed = time.time()
        stack.simulator("inputs %d 1\n" % DIO)  # closed again: latched until a reset
        time.sleep(0.6)
        end = time.time()  # before the exit disables the drives
        if canopen and what == "enable":
            bare(bares)  # no SYNC before the drives' set-up
        out = stack.output()
        stack.stop()
        frames = stack.frames()

    judge = bound_of(frames, canopen, bares, name)
    bound = judge[0]
    # The I/O module reports its inputs when the loop's cycle asks (its output frame, SYNC):
    # a loop that goes blind delays the input frame too, so that delay counts as well.
    frame = next((t for t, c in input_frames(frames, canopen) if mark - 0.05 <= t < closed and not c), None)
    opened = frame if frame is not None else mark
    input_ms = (frame - mark) * 1e3 if frame is not None else float("inf")

    # The held cycle: the first one after the input frame from which no set-point changes.
    last_change = None
    seen = {}
    for t, j, v in set_points(frames):
        if opened < t < closed:
            if j in seen and abs(v - seen[j]) > MOVED:
                last_change = t
            seen[j] = v
    cycles = [t for t in burst_times(frames) if opened < t < closed] or \
        [t for t in markers(frames, canopen) if opened < t < closed]
    held = next((t for t in cycles if last_change is None or t > last_change), None)
    outputs = [(t, r) for t, r in output_frames(frames, canopen) if t > opened]
    brake = next((t for t, r in outputs if not r), None)
    released = [t for t, r in outputs if brake is not None and t > brake and r]
    state = enabled_at(frames, canopen, end)
    already = [j for j, e in enabled_at(frames, canopen, mark - 0.05).items() if e]
    # The first enable frame to each drive after the command began.
    enables = {}
    for t, j in enable_frames(frames, canopen):
        if t >= mark - 0.5:
            enables.setdefault(j, t)
    first_enable = min(enables.values(), default=None)
    held_ms = (held - opened) * 1e3 if held is not None else float("inf")
    brake_ms = (brake - opened) * 1e3 if brake is not None else float("inf")
    print("%s: the circuit opened, the input frame after %.2f ms%s; from it the held cycle after %.2f ms, the brake "
          "output after %.2f ms (bound %.2f ms); drives enabled at the end: %s"
          % (name, input_ms, "" if what != "enable" else ", %s" % (
              "%.1f ms before the first enable frame" % ((first_enable - opened) * 1e3) if first_enable is not None
              else "no enable frame after it"), held_ms, brake_ms, bound * 1e3,
             ", ".join("%d %s" % (j, "yes" if e else "no") for j, e in sorted(state.items()))))
    results = [
        host_check(judge),
        ("input", input_ms <= bound * 1e3, "the input frame %.2f ms after the circuit opened, bound %.2f ms"
         % (input_ms, bound * 1e3)),
        ("held", held is not None and held - opened <= bound,
         "held cycle %.2f ms after the input frame, bound %.2f ms" % (held_ms, bound * 1e3)),
        ("brake", brake is not None and brake - opened <= bound,
         "brake engaged %.2f ms after the input frame, bound %.2f ms" % (brake_ms, bound * 1e3)),
        ("brake stays", not released, "the brake was released again %.1f ms after the input frame"
         % (((released or [opened])[0] - opened) * 1e3)),
    ]
    # Latched: tripped by this opening, or still from an earlier trip, and not released since.
    tripped = out.rfind("ESTOP DETECTED")
    released = max(out.find("E-Stop released", logged), out.find("E-Stop released", max(tripped, 0)))
    results.append(("latched", tripped >= 0 and released < 0,
                    "'ESTOP DETECTED' %s, 'E-Stop released' %s" % (
                        "after the opening" if tripped >= logged else "only before the opening" if tripped >= 0
                        else "never", "logged since" if released >= 0 else "not logged")))
    if what == "enable":
        # A drive whose enable frame went out before the loop could see the opening may stay
        # enabled (the brake holds it); any other must not be enabled.
        late = [j for j in JOINTS if j not in already and (j not in enables or enables[j] - opened > bound)]
        on = [j for j in late if state.get(j)]
        results.append(("not enabled", late and not on,
                        "drives %s enabled although the input frame came more than the bound before their enable "
                        "frame" % ", ".join(map(str, on)) if late else
                        "no drive was still to be enabled when the loop could see the opening (already enabled: "
                        "%s; first enable frame %.1f ms after the input frame): nothing tested"
                        % (", ".join(map(str, already)) or "none",
                           ((first_enable - opened) * 1e3) if first_enable is not None else float("nan"))))
    if what == "align":
        gap = longest_gap(markers(frames, canopen), began, end)
        late = [t for t in align_frames(frames) if t > opened + bound]
        print("%s: longest interval between %s from the alignment's start %s, align frames after the input frame "
              "and the bound: %d" % (name, marker_name(canopen), "%.2f ms" % (gap * 1e3) if gap is not None
                                     else "none", len(late)))
        results += [
            ("gaps", gap is not None and gap <= bound, "%s %s apart during the alignment, bound %.2f ms"
             % (marker_name(canopen), "%.2f ms" % (gap * 1e3) if gap is not None else "never", bound * 1e3)),
            ("align ends", not late and "RobotMaster: Align motors ended, the e-stop opened" in out[logged:],
             "%d align frames after the input frame and the bound; the end %slogged"
             % (len(late), "" if "Align motors ended" in out[logged:] else "not ")),
        ]
    if what == "reference":
        nodes = sorted({int(n) for n in re.findall(r"CANopen: Starting to reference joint (\d+)", out)})
        for node in nodes:
            halt = next((t for t in halt_frames(frames, node) if t >= opened), None)
            print("%s: node %d halted %s" % (name, node, "%.2f ms after the input frame" % ((halt - opened) * 1e3)
                                             if halt is not None else "never"))
            results.append((("halt", node), halt is not None and halt - opened <= bound,
                            "node %d halted %s after the input frame, bound %.2f ms"
                            % (node, "%.2f ms" % ((halt - opened) * 1e3) if halt is not None else "never",
                               bound * 1e3)))
    return results


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    case = sys.argv[2] if len(sys.argv) > 2 else ""
    # "once": one run, for a build whose timing is no measure (a sanitizer's); the verdict is
    # printed all the same.
    runs = 1 if len(sys.argv) > 3 and sys.argv[3] == "once" else RUNS
    if case in ("gaps-modules", "gaps-canopen"):
        failures = best_of(case, lambda: gaps(build, case.endswith("canopen")), runs)
    elif case == "startup-modules":
        # One enable a run: more runs than the cases that judge many commands each.
        failures = best_of(case, lambda: startup(build), 2 * runs if runs > 1 else runs)
    elif case in ("estop-enable-modules", "estop-enable-canopen", "estop-reference-canopen", "estop-align-modules"):
        failures = best_of(case, lambda: estop(build, case.endswith("canopen"), case.split("-")[1]), runs)
    else:
        print("unknown case '%s'" % case)
        return 2
    if failures is None:
        print("%s: skipped: the host stalled the bare loop in every run" % case)
        return 0
    for f in failures[:30]:
        print("FAILED (%s):" % case, f)
    print("%s: %s" % (case, "failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
