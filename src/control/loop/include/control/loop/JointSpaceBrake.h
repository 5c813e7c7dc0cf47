#pragma once

// A motion braked joint by joint rather than along its Cartesian path: every joint's speed
// falls in the same proportion, so the joints stay in step, and none faster than its own
// deceleration (loop thread only).

class JointSpaceBrake {
public:
    static constexpr int kNrJoints = 9;

    bool IsActive() const { return active; }
    // Braking begins from these speeds (units per s).
    void Start(const double* speeds);
    void Stop();
    // The speeds after one more cycle of dtSeconds, each joint slowing by at most dec[i] per
    // second (one without a deceleration follows the others). False once all stand.
    bool Step(const double* dec, double dtSeconds, double* speeds);

private:
    bool active = false;
    double speed[kNrJoints] = {};
};
