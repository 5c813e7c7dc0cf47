#pragma once

// The I/O cycle's hand-over of the outputs: whether this cycle's outputs went to the
// hardware (an e-stop opening after that sends them again, with the brake engaged), the
// brake output as last handed to the hardware, and whether a loop writer's attempt on the
// brake output has been told in the current episode (loop thread only).

class LoopOutputState {
public:
    // The top of a full cycle: nothing sent yet.
    void BeginCycle() {
        sent = false;
        resend = false;
    }
    // This cycle's live outputs went to the hardware.
    void MarkSent() { sent = true; }
    // An e-stop opening: outputs already sent this cycle go again.
    void ResendIfSent() {
        if (sent) resend = true;
    }
    bool ResendDue() const { return resend; }

    // The brake output went to the hardware released (true) or holding (false).
    void BrakeHandedOver(bool released) { brakeReleasedSent = released; }
    bool BrakeReleasedSent() const { return brakeReleasedSent; }

    // A loop writer other than the programs keeps trying to change the brake output: its
    // line is written once per episode.
    bool OverrideReported() const { return overrideReported; }
    void SetOverrideReported(bool reported) { overrideReported = reported; }

private:
    bool sent = false;
    bool resend = false;
    bool brakeReleasedSent = false;
    bool overrideReported = false;
};
