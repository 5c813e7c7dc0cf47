#pragma once

#include <cstdint>

// One sample of a joint-space path: the joints a command's own interpolation reached after
// one slice, the acceleration limit per joint it asks for and the command it belongs to.
class JointSet {
public:
    JointSet() = default;
    explicit JointSet(int joints);
    // nJoints is always 9; the int and the two times are not used.
    JointSet(int joints, const float* jointValues, std::int64_t, std::int64_t, int cmdIndexValue,
             int successorValue, const float* accLimitValues);
    JointSet(const JointSet&) = default;
    JointSet& operator=(const JointSet&) = default;
    virtual ~JointSet() = default;

    int nJoints = 9;
    float joints[9] = {};
    float accLimit[9] = {};  // acceleration limit per joint for this sample
    int cmdIndex = -1;
    int successor = -1;
};
