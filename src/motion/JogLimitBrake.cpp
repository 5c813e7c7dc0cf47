#include "motion/JogLimitBrake.h"

#include <cmath>

double JogLimitBrake::MaxSpeed(double distance, double dec, double dt) {
    if (!(distance > 0.0) || !(dt > 0.0)) return 0.0;
    if (!(dec > 0.0)) return distance / dt;
    // In units of one cycle: the steps v, v − c, …, v − (m−1)·c cover D, the last one no
    // more than c. The continuous v²/(2a) would leave a last step that brakes harder than
    // c; with m whole steps none does.
    const double D = distance / dt;
    const double c = dec * dt;
    const double n = std::sqrt(0.25 + 2.0 * D / c) - 0.5;
    double m = std::ceil(n - 1e-9);
    if (m < 1.0) m = 1.0;
    return D / m + c * (m - 1.0) / 2.0;
}
