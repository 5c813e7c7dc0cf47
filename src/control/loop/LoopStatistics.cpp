// The loop's running figures and its up-time counters.
#include "control/loop/LoopStatistics.h"

#include "control/loop/LoopOutbox.h"
#include "core/LogSingleton.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

constexpr int kStatisticsCycles = 50;
constexpr std::uint64_t kStatisticsMaxElapsedMs = 50000;
constexpr float kDirectionHysteresis = 0.1f;
// The CPU temperature is asked for at most this often.
constexpr std::uint64_t kTemperatureRequestMicros = 500000;

}  // namespace

void LoopStatistics::Update(LoopClock& clock, int cycleTimeMs, StateExchange::LoopSide side, LoopOutbox& outbox,
                            CycleFigures& figures, ReadyTest readyTest) {
    if (++cycleCount < kStatisticsCycles) return;
    cycleCount = 0;
    const std::uint64_t now = clock.NowMicros();
    const std::uint64_t elapsed = now - startUs;
    startUs = now;
    const std::uint64_t elapsedMs = elapsed / 1000;
    // The first pass after a long idle phase updates nothing.
    if (elapsedMs >= kStatisticsMaxElapsedMs || elapsed == 0) return;

    const double period50 = static_cast<double>(std::max(1, cycleTimeMs)) * 50000.0;
    figures.Publish(static_cast<float>(50000000.0 / static_cast<double>(elapsed)),
                    static_cast<float>(busyTimeSum / period50));
    busyTimeSum = 0.0f;
    // This pass also runs in held cycles, while a command may edit the live state: the
    // live state is read and written here under the exchange's mutex too. Never waits: with
    // the mutex busy this pass counts no motion time.
    bool ready = false;
    float sets[kNrJoints];
    const bool taken = side.TryWithLive([&](DataTypes::RobotState& live) {
        // Read by the outbox worker (a file read has no place in the cycle); last value here.
        live.cpuTemp = outbox.CpuTemperature();
        ready = readyTest(live);
        std::copy(std::begin(live.jointSet), std::end(live.jointSet), sets);
    });
    if (!taken) return;
    // At short periods every 50 cycles would wake the outbox's worker 20 times a second
    // for a reading that changes over seconds.
    if (now - temperatureRequestUs >= kTemperatureRequestMicros || temperatureRequestUs == 0) {
        temperatureRequestUs = now;
        outbox.RequestTemperature();
    }

    const unsigned ms = static_cast<unsigned>(elapsedMs);
    LogSingleton::instance()->IncreaseSystemVariables(SV_UpTimeComplete, ms);
    if (!ready) return;
    CountMotion(sets, ms);
}

void LoopStatistics::CountMotion(const float* sets, unsigned ms) {
    LogSingleton* log = LogSingleton::instance();
    log->IncreaseSystemVariables(SV_UpTimeEnabled, ms);
    float movement = 0.0f;
    for (int axis = 0; axis < kNrJoints; ++axis) {
        const float set = sets[axis];
        movement += std::fabs(set - lastSet[axis]);
        lastSet[axis] = set;
        const float d = set - turningPoint[axis];
        if (d > 0.0f && !directionUp[axis]) {
            if (d > kDirectionHysteresis) {
                log->IncreaseSystemVariables(SV_DirChangesJ1 + axis, 1);
                turningPoint[axis] = set;
                directionUp[axis] = true;
            }
        } else if (d < 0.0f && directionUp[axis]) {
            if (d < -kDirectionHysteresis) {
                log->IncreaseSystemVariables(SV_DirChangesJ1 + axis, 1);
                turningPoint[axis] = set;
                directionUp[axis] = false;
            }
        } else {
            turningPoint[axis] = set;
        }
    }
    if (movement > 0.1f) log->IncreaseSystemVariables(SV_UpTimeMotion, ms);
}
