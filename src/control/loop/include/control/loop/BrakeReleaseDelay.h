#pragma once

// The delayed brake release being timed: it runs on the loop's clock from the cycle that
// first saw the release request (loop thread only).

#include <cstdint>

class BrakeReleaseDelay {
public:
    // Microseconds since the cycle that first saw request (a SafetyLatch request count).
    std::uint64_t ElapsedUs(std::uint32_t request, std::uint64_t now) {
        if (request != seenRequest) {
            seenRequest = request;
            startUs = now;
        }
        return now - startUs;
    }

private:
    std::uint32_t seenRequest = 0;
    std::uint64_t startUs = 0;
};
