"""The motion oracle for process scripts: each joint's peak speed and acceleration from the
set-point bursts the controller put on the bus (as the hub recorded them), held against the
robot file's limits. It judges as tests/support/MotionOracle.cpp does, over several windows.

Set-points go out in whole counts (GearScale counts per degree), so each one carries up to a
count of error: over a window of w cycles of T s a speed up to 1 count/(wT), an acceleration
(second difference) up to 2 counts/(wT)^2. Every peak is reported less exactly that bound. A
window's second difference is a weighted mean of the one-cycle ones, so each window's peak less
its bound is a lower bound of the true largest one-cycle acceleration; the report takes the
largest over windows of 1, 2 and 4 cycles. On the demo arm (190 counts per degree, 10 ms) the
bounds are 105, 26 and 6.6 deg/s^2: the 4-cycle window judges smooth motion to within 6.6
deg/s^2, the one-cycle window still catches a single cycle's step.
"""
import os
import struct

WINDOWS = (1, 2, 4)
# Under an emulator the hub stamps a frame when it reads it, not when it came, and the
# controller's lateness is the emulator's: a gap on the bus says little of the controller's.
EMULATED = bool(os.environ.get("BELVANTO_EMULATOR", "").strip())


def set_points(frames, joints):
    """{CAN ID: [(time, counts), ...]} of the maker's modules' position frames (0x14)."""
    out = {j: [] for j in joints}
    for t, can_id, data in frames:
        if can_id in out and len(data) == 8 and data[0] == 0x14:
            out[can_id].append((t, struct.unpack(">i", bytes(data[2:6]))[0]))
    return out


def peaks(counts, period, counts_per_unit, windows=WINDOWS):
    """(speed, index, acceleration, index) of one joint's counts, one per cycle, in units
    (degrees) per s and per s^2: the largest over the windows, each less its rounding bound."""
    q = 1.0 / counts_per_unit
    p = [c * q for c in counts]
    speed, si, acc, ai = 0.0, -1, 0.0, -1
    for window in windows:
        span = window * period
        for k in range(len(p) - window):
            v = abs(p[k + window] - p[k]) / span - q / span
            if v > speed:
                speed, si = v, k
            if k + 2 * window < len(p):
                a = abs(p[k + 2 * window] - 2 * p[k + window] + p[k]) / (span * span) - 2 * q / (span * span)
                if a > acc:
                    acc, ai = a, k
    return speed, si, acc, ai


def at_rest_after(series, since, until):
    """Seconds from since to the last set-point in [since, until] that differs from the one
    before it (0 when none does)."""
    last = since
    for (t0, c0), (t1, c1) in zip(series, series[1:]):
        if since <= t1 <= until and c1 != c0:
            last = t1
    return last - since


def gaps(series, period):
    """The longest time between two set-points of a joint, s."""
    return max((b[0] - a[0] for a, b in zip(series, series[1:])), default=0.0)


def bursts(series, period, share=1.0 / 3.0):
    """Times of the set-points that followed the one before less than share of a period
    after it (a drive interpolating between them sees a step)."""
    return [b[0] for a, b in zip(series, series[1:]) if b[0] - a[0] < share * period]


def runs_from_rest(series, gap, rest=8, unsure=0.0, unsure_above=None, repeats=False):
    """The series split at each gap longer than gap seconds (the controller stalled, the drives
    stood meanwhile): each later run begins with rest copies of the first set-point after the
    gap, so what follows it is judged from rest there. The step onto that set-point is not
    judged: the drives' doing, or a frame the stall caught inside its send (left before the
    controller could know, it reached its drive late). A gap within unsure seconds of gap may
    have been taken either way (the controller judges it on its own clock): the runs are split
    there without the rest, neither side judged against the other; unsure_above (default
    unsure) widens that band above gap. repeats: a set-point sent twice after a move also
    begins a run from rest (the controller went on from rest there after a stall the bus
    stamps do not show)."""
    above = unsure if unsure_above is None else unsure_above
    runs = [[]]
    for i, (t, c) in enumerate(series):
        if i > 0:
            g = t - series[i - 1][0]
            moved = len(runs[-1]) > 1 and runs[-1][-1][1] != runs[-1][-2][1]
            if g > gap + above or (repeats and moved and c == series[i - 1][1]):
                runs.append([(t, c)] * rest)
            elif g > gap - unsure:
                runs.append([])
        runs[-1].append((t, c))
    return runs


def judge(points, period, gear, velocity, acceleration, speed_margin=1.01, acceleration_margin=1.15,
          since=None, until=None, stalls_from_rest=None):
    """Lines for every joint over its limits (empty: within), and one summary line per joint.
    points: set_points(); gear: counts per degree per CAN ID; velocity / acceleration: the
    limit per CAN ID. stalls_from_rest (default three periods: the controller goes on from rest
    after two periods without a set-point), s: what follows a longer gap in the set-points
    is judged from the rest the drives stood in through it (the gap's own stop, the drives'
    doing, is not); shorter gaps are judged as one cycle each."""
    if stalls_from_rest is None:
        stalls_from_rest = 3.0 * period
    failures, summary = [], []
    for joint, series in sorted(points.items()):
        series = [s for s in series if (since is None or s[0] >= since) and (until is None or s[0] <= until)]
        if len(series) < 3:
            continue
        # The controller judges a gap by its own clock, the bus's stamps come from the hub: under
        # load they differ by a few milliseconds, so a gap near the split is taken either way.
        # Below it, from one and a half periods, the drives stood through a late period the
        # controller leaves alone: that jerk is the host's, not a set-point the controller chose.
        runs = runs_from_rest(series, stalls_from_rest, unsure=stalls_from_rest - 1.5 * period,
                              unsure_above=(8.0 if EMULATED else 0.5) * period, repeats=EMULATED)
        v, vi, a, ai = 0.0, 0, 0.0, 0
        for run in runs:
            if len(run) < 2:
                continue
            rv, rvi, ra, rai = peaks([c for _, c in run], period, gear[joint])
            if rv > v:
                v, vi = rv, series.index(run[rvi]) if rvi >= 0 else 0
            if ra > a:
                a, ai = ra, series.index(run[rai]) if rai >= 0 else 0
        t0 = series[0][0]
        summary.append("joint %d: peak speed %.2f (limit %.1f, %.2f x), peak acceleration %.1f (limit %.1f, %.2f x)"
                       % (joint, v, velocity[joint], v / velocity[joint], a, acceleration[joint],
                          a / acceleration[joint]))
        if v > speed_margin * velocity[joint]:
            failures.append("joint %d: speed %.2f > %.2f x %.1f at %.2f s" % (joint, v, speed_margin, velocity[joint],
                                                                            series[vi][0] - t0))
        if a > acceleration_margin * acceleration[joint]:
            failures.append("joint %d: acceleration %.1f > %.2f x %.1f at %.2f s"
                            % (joint, a, acceleration_margin, acceleration[joint], series[ai][0] - t0))
    return failures, summary
