/*
 * Helpers shared by the Cartesian gantry kinematics: a log line for each linear axis, inversion of
 * the axis matrix with its failure turned into an error text, strict parsing of a three-number
 * direction, and writing of per-joint software limits as attributes. The functions share no state
 * and may be called in any order.
 */
#include "kinematics/CartesianGantryCommon.h"

#include "core/LogSingleton.h"
#include "core/XmlNumber.h"

#include <tinyxml2.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

namespace CartesianGantryCommon {

void LogLinearAxis(int n, const DataTypes::Vector3& dir, float length) {
    LogSingleton::instance()->addFormat("   Linear Axis %d:  Dir %.1lf, %.1lf, %.1lf   Length: %.1lf", n,
                                        static_cast<double>(dir.x), static_cast<double>(dir.y),
                                        static_cast<double>(dir.z), static_cast<double>(length));
}

// Matrix44::Inverse reports failure by throwing std::runtime_error. Its message becomes error and
// the result is false. Because the assignment never happens, inverse keeps its old value.
bool InvertAxes(const DataTypes::Matrix44& axes, DataTypes::Matrix44& inverse, std::string& error) {
    try {
        inverse = axes.Inverse();
    } catch (const std::runtime_error& e) {
        error = e.what();
        return false;
    }
    return true;
}

void ParseDirection(const char* text, DataTypes::Vector3& v) {
    if (text == nullptr) {
        return;
    }
    // Three whole numbers or none: the robot file's check names a text that is not.
    std::istringstream words(text);
    std::string word[3];
    std::string extra;
    float read[3] = {};
    // All three words must parse as finite before v is written, so "1 0 x" or "1 0 0 2" leaves v
    // untouched rather than half-updated.
    if (!(words >> word[0] >> word[1] >> word[2]) || (words >> extra)) return;
    for (int i = 0; i < 3; ++i) {
        if (XmlNumber::Parse(word[i].c_str(), read[i]) != XmlNumber::Status::Finite) return;
    }
    v.x = read[0];
    v.y = read[1];
    v.z = read[2];
}

// limits[i] holds the minimum and then the maximum of joint i, and names count from 1: limits[0]
// becomes A1Min and A1Max.
void WriteSoftwareMinMax(tinyxml2::XMLElement* e, const float (*limits)[2], int count) {
    char name[16];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof(name), "A%dMin", i + 1);
        e->SetAttribute(name, limits[i][0]);
        std::snprintf(name, sizeof(name), "A%dMax", i + 1);
        e->SetAttribute(name, limits[i][1]);
    }
}

}  // namespace CartesianGantryCommon
