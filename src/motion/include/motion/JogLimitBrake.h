#pragma once

// How fast a jog may still go toward a limit it has to stop at: braking one step per cycle
// at a given deceleration must bring it to rest on the limit, not past it.
class JogLimitBrake {
public:
    // The highest speed from which steps of one cycle (dt s), each slower than the one
    // before by at most dec·dt, come to rest within distance, this cycle's step included;
    // the last step ends on the distance. 0 when the distance is not positive. Followed cycle
    // by cycle it gives exactly the speeds v, v − dec·dt, v − 2·dec·dt, … (no allocation).
    static double MaxSpeed(double distance, double dec, double dt);
};
