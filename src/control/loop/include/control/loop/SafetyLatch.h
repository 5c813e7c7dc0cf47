#pragma once

// The e-stop and the brake as the safety logic has them, shared by the robot loop (which
// reads the input, latches and releases) and the commands (which ask for a release, set the
// brake and refuse while latched). Every member is a single atomic value: neither side ever
// waits for the other here.

#include <atomic>
#include <cstdint>

class SafetyLatch {
public:
    // --- E-stop input (the loop reads it) ---
    // The monitored input's last reading: true with the circuit closed.
    bool InputClosed() const { return lastInput.load(); }
    void SetInput(bool closed) { lastInput.store(closed); }
    // The monitored input has been read from its module.
    bool InputRead() const { return inputRead.load(); }
    void SetInputRead(bool read) { inputRead.store(read); }
    // A new input: neither read nor closed until its module answers.
    void ForgetInput() {
        lastInput.store(false);
        inputRead.store(false);
    }

    // --- The latch, from an opening until a release with the circuit closed ---
    bool IsLatched() const { return latched.load(); }
    // Latches; true when it was latched already.
    bool Latch() { return latched.exchange(true); }
    // The loop's release (the circuit is closed); a test's reset of the latch.
    void Release() { latched.store(false); }
    // A reset or an enable asks the loop to release at its next reading.
    void RequestRelease() { releaseRequested.store(true); }
    // The loop takes the request (it holds for one reading only).
    bool TakeReleaseRequest() { return releaseRequested.exchange(false); }

    // --- Brake: the loop puts the brake output to BrakeReleased() every cycle ---
    bool BrakeReleased() const { return brakeReleased.load(); }
    // A delayed release waits for its delay on the loop's clock.
    bool BrakeReleasePending() const { return releasePending.load(); }
    // Counts delayed-release requests: the loop starts the delay when it sees a new one.
    std::uint32_t BrakeReleaseRequests() const { return releaseRequests.load(); }
    // A delayed release that will not happen (ended or given up).
    void DropPendingRelease() { releasePending.store(false); }
    // The brake engaged at once, a pending release dropped (an e-stop opening).
    void EngageBrake() {
        releasePending.store(false);
        brakeReleased.store(false);
    }

    // What SetBrake asks of its caller: the output to write now (none for a delayed
    // release) and the line to log.
    struct BrakeChange {
        bool write;
        bool level;
        const char* line;
    };
    // The one rule for the loop's and the commands' brake changes.
    BrakeChange SetBrake(bool release, bool immediately) {
        const bool on = brakeReleased.load();  // output set = brake released
        if (!release) {
            // A delayed release still pending must not lift the brake after this.
            EngageBrake();
            return {true, false, on ? "Enabling brake" : "Brake is already enabled"};
        }
        if (immediately) {
            releasePending.store(false);
            brakeReleased.store(true);
            return {true, true, on ? "Brake is already released" : "Releasing brake"};
        }
        releaseRequests.fetch_add(1);
        releasePending.store(true);
        return {false, true, on ? "Brake is already released (delayed)" : "Releasing brake (delayed)"};
    }

    // --- The hardware connect (its GetConnectCount) an operator's reset or enable has
    //     taken over; until then the loop's set-points are the measured joints ---
    std::uint32_t ConnectTakenOver() const { return connectTakenOver.load(); }
    void TakeOverConnect(std::uint32_t count) { connectTakenOver.store(count); }

private:
    std::atomic<bool> lastInput{false};
    std::atomic<bool> latched{false};
    std::atomic<bool> releaseRequested{false};
    std::atomic<bool> inputRead{false};
    std::atomic<bool> brakeReleased{false};
    std::atomic<bool> releasePending{false};
    std::atomic<std::uint32_t> releaseRequests{0};
    std::atomic<std::uint32_t> connectTakenOver{0};
};
