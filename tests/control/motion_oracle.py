"""The motion oracle for process scripts: each joint's peak speed and acceleration from the
set-point bursts the controller put on the bus (as the hub recorded them), held against the
robot file's limits. It judges as tests/support/MotionOracle.cpp does.

Set-points go out in whole counts (GearScale counts per degree), so each one carries up to a
count of error: over a window of w cycles of T s a speed up to 1 count/(wT), an acceleration
(second difference) up to 2 counts/(wT)^2. Every peak is reported less exactly that bound. The
default window of 4 cycles keeps the bound at 0.13 deg/s and 6.6 deg/s^2 on the demo arm
(190 counts per degree, 10 ms) while a one-cycle step still shows at a quarter of its size.
"""
import struct

WINDOW = 4


def set_points(frames, joints):
    """{CAN ID: [(time, counts), ...]} of the maker's modules' position frames (0x14)."""
    out = {j: [] for j in joints}
    for t, can_id, data in frames:
        if can_id in out and len(data) == 8 and data[0] == 0x14:
            out[can_id].append((t, struct.unpack(">i", bytes(data[2:6]))[0]))
    return out


def peaks(counts, period, counts_per_unit, window=WINDOW):
    """(speed, index, acceleration, index) of one joint's counts, one per cycle, in units
    (degrees) per s and per s^2, less the rounding bound."""
    span = window * period
    q = 1.0 / counts_per_unit
    p = [c * q for c in counts]
    speed, si, acc, ai = 0.0, -1, 0.0, -1
    for k in range(len(p) - window):
        v = abs(p[k + window] - p[k]) / span
        if v > speed:
            speed, si = v, k
        if k + 2 * window < len(p):
            a = abs(p[k + 2 * window] - 2 * p[k + window] + p[k]) / (span * span)
            if a > acc:
                acc, ai = a, k
    return max(0.0, speed - q / span), si, max(0.0, acc - 2 * q / (span * span)), ai


def gaps(series, period):
    """The longest time between two set-points of a joint, s."""
    return max((b[0] - a[0] for a, b in zip(series, series[1:])), default=0.0)


def judge(points, period, gear, velocity, acceleration, speed_margin=1.01, acceleration_margin=1.15,
          since=None, until=None):
    """Lines for every joint over its limits (empty: within), and one summary line per joint.
    points: set_points(); gear: counts per degree per CAN ID; velocity / acceleration: the
    limit per CAN ID."""
    failures, summary = [], []
    for joint, series in sorted(points.items()):
        series = [s for s in series if (since is None or s[0] >= since) and (until is None or s[0] <= until)]
        if len(series) < 3:
            continue
        v, vi, a, ai = peaks([c for _, c in series], period, gear[joint])
        t0 = series[0][0]
        summary.append("joint %d: peak speed %.2f (limit %.1f), peak acceleration %.1f (limit %.1f)"
                       % (joint, v, velocity[joint], a, acceleration[joint]))
        if v > speed_margin * velocity[joint]:
            failures.append("joint %d: speed %.2f > %.2f x %.1f at %.2f s" % (joint, v, speed_margin, velocity[joint],
                                                                            series[vi][0] - t0))
        if a > acceleration_margin * acceleration[joint]:
            failures.append("joint %d: acceleration %.1f > %.2f x %.1f at %.2f s"
                            % (joint, a, acceleration_margin, acceleration[joint], series[ai][0] - t0))
    return failures, summary
