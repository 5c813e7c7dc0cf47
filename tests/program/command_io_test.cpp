/*
 * Tests the commands that touch outputs and devices: digital outputs and signals (CommandDIO),
 * gripper set points (CommandGripper), camera targets (CommandCamera) and plug-in targets
 * (CommandPlugin). Loaded reads one element and sets predecessor 4 and successor 6, which show up
 * in ToString and as the value a finished Interpolate returns. ReadBothWays reads each element
 * quiet and loud and checks the lines logged. The camera and plug-in tests share VariablesFixture,
 * a ProgramMemory with a planar fake kinematic and two variables. They either register fakes in
 * the process-wide CameraManager or hand the command a fake PluginManager, then check what is
 * stored back into the variables.
 */
#include "program/CommandCamera.h"
#include "program/CommandDIO.h"
#include "program/CommandGripper.h"
#include "program/CommandPlugin.h"

#include "core/LogSingleton.h"
#include "kinematics/RobotKinematic.h"
#include "testsupport/PlanarKinematic.h"
#include "program/ProgramMemory.h"
#include "testsupport/TestSupport.h"
#include "vision/CameraManager.h"
#include "vision/PluginManager.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using DataTypes::RobotState;
using DataTypes::Vector3;
using Programs::MemoryPosition;
using Programs::ProgramMemory;

namespace {

// True when a captured line ("time text") carries exactly this text.
bool HasLine(TestSupport::LogCapture& log, const std::string& text) {
    // Each captured line is "time text". The text has to end the line and be preceded by a space,
    // so a longer text that merely ends with it is not a match.
    for (const std::string& line : log.Lines()) {
        // The strict greater-than makes sure the character before the text exists, so the space
        // check never indexes before the start.
        if (line.size() > text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0 &&
            line[line.size() - text.size() - 1] == ' ') {
            return true;
        }
    }
    return false;
}

// Parses one element and lets the command read it.
template <typename C>
struct Loaded {
    tinyxml2::XMLDocument doc;
    C cmd;
    explicit Loaded(const std::string& xml, bool quiet = true) {
        EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
        cmd.ReadXML(doc.FirstChildElement(), quiet);
        // These values appear in ToString as "Pre: 4 - Succ: 6", and 6 is what a finished
        // Interpolate returns.
        cmd.predecessor = 4;
        cmd.nextSuccessor = 6;
    }
};

// Reads the element quiet and not: the informational line only when not quiet, the error
// line both times.
template <typename C, typename Check>
void ReadBothWays(const std::string& xml, const std::string& infoLine, const std::string& errorLine, Check check) {
    // Each pass gets its own capture and a freshly read command.
    for (bool quiet : {true, false}) {
        SCOPED_TRACE(xml + (quiet ? " (quiet)" : " (loud)"));
        TestSupport::LogCapture log;
        Loaded<C> l(xml, quiet);
        check(l.cmd);
        if (!infoLine.empty()) {
            // Comparing with !quiet requires the informational line to be absent when quiet and
            // present when loud.
            EXPECT_EQ(HasLine(log, infoLine), !quiet) << log.Joined();
        }
        if (!errorLine.empty()) {
            EXPECT_TRUE(HasLine(log, errorLine)) << log.Joined();
        }
        if (infoLine.empty() && errorLine.empty()) {
            // When neither line is expected, the read must log nothing at all.
            EXPECT_TRUE(log.Lines().empty()) << log.Joined();
        }
    }
}

// ---------------------------------------------------------------------------------------
// Output

struct DioCase {
    const char* attributes;
    bool valid;
    bool isDOut;
    int channel;
    bool state;
    const char* line;  // informational when valid, error line otherwise
};

// The channel number follows the first four characters of the name and is stored zero-based. Names
// that start with GSig or gsig address signals (1..100), and any other name, even xxxx64,
// addresses an output (1..64). Digits are read up to the first non-digit, so DOut12abc is channel
// 12. A name with no text after four characters, with no leading digits, or with digits too large
// for an int is refused. State is true only for "True" or "true", so "TRUE" and "1" give false.
const DioCase kDioCases[] = {
    {R"(Nr="3" Channel="DOut1" State="True")", true, true, 0, true, "   Nr. 3: DOut channel 0 state 1"},
    {R"(Nr="4" Channel="GSig100" State="false")", true, false, 99, false, "   Nr. 4: GSig channel 99 state 0"},
    {R"(Nr="5" Channel="dout3" State="true")", true, true, 2, true, "   Nr. 5: DOut channel 2 state 1"},
    {R"(Channel="gsig7" State="True")", true, false, 6, true, "   Nr. 0: GSig channel 6 state 1"},
    {R"(Nr="1" Channel="xxxx64" State="TRUE")", true, true, 63, false, "   Nr. 1: DOut channel 63 state 0"},
    {R"(Nr="1" Channel="DOut12abc" State="1")", true, true, 11, false, "   Nr. 1: DOut channel 11 state 0"},
    {R"(Channel="DOut0" State="True")", false, true, 0, false,
     "Error: could not read Digital-Out command: channel 0 outside 1..64 in DIO command"},
    {R"(Channel="DOut65" State="True")", false, true, 0, false,
     "Error: could not read Digital-Out command: channel 65 outside 1..64 in DIO command"},
    {R"(Channel="GSig101" State="True")", false, true, 0, false,
     "Error: could not read Digital-Out command: channel 101 outside 1..100 in DIO command"},
    {R"(Channel="DOut-3" State="True")", false, true, 0, false,
     "Error: could not read Digital-Out command: channel -3 outside 1..64 in DIO command"},
    {R"(Channel="DOut" State="True")", false, true, 0, false,
     "Error: could not read Digital-Out command: invalid channel name in DIO command"},
    {R"(Channel="DOutX" State="True")", false, true, 0, false, "Error: could not read Digital-Out command: stoi"},
    {R"(Channel="DOut99999999999" State="True")", false, true, 0, false,
     "Error: could not read Digital-Out command: stoi"},
    {R"(Channel="DOut1")", false, true, 0, false, "Could not read CommandDIO, incomplete arguments"},
    {R"(State="True")", false, true, 0, false, "Could not read CommandDIO, incomplete arguments"},
};

TEST(CommandDIORead, ChannelAndStateTable) {
    for (const DioCase& k : kDioCases) {
        const std::string xml = std::string("<Output ") + k.attributes + " />";
        // The fields are compared only for valid elements; every element, valid or not, is a
        // CommandDIO and combinable.
        auto check = [&k](const CommandDIO& c) {
            EXPECT_EQ(c.valid, k.valid);
            EXPECT_EQ(c.className, "CommandDIO");
            EXPECT_TRUE(c.IsCombinable());
            if (k.valid) {
                EXPECT_EQ(c.isDOut, k.isDOut);
                EXPECT_EQ(c.channel, k.channel);
                EXPECT_EQ(c.state, k.state);
            }
        };
        // For a valid element the case line is the informational one; otherwise it is the error.
        if (k.valid) {
            ReadBothWays<CommandDIO>(xml, k.line, "", check);
        } else {
            ReadBothWays<CommandDIO>(xml, "", k.line, check);
        }
    }
}

TEST(CommandDIORun, SetsTheAddressedElementOnlyAndReturnsTheSuccessor) {
    Loaded<CommandDIO> on(R"(<Output Channel="DOut1" State="True" />)");
    Loaded<CommandDIO> off(R"(<Output Channel="GSig100" State="false" />)");
    RobotState state;
    // GSig[99] starts true so that the off command visibly clears it.
    state.GSig[99] = true;
    RobotState expected = state;
    EXPECT_EQ(on.cmd.Interpolate(10, 100.0f, &state), 6);
    EXPECT_EQ(off.cmd.Interpolate(10, 100.0f, &state), 6);
    expected.DOut[0] = true;
    expected.GSig[99] = false;
    // memcmp over whole arrays shows that only DOut[0] and GSig[99] changed and no neighbour or
    // input was touched.
    EXPECT_EQ(std::memcmp(state.DOut, expected.DOut, sizeof(state.DOut)), 0);
    EXPECT_EQ(std::memcmp(state.GSig, expected.GSig, sizeof(state.GSig)), 0);
    EXPECT_EQ(std::memcmp(state.DIn, expected.DIn, sizeof(state.DIn)), 0);

    // Outputs print as DIO and signals as GSig, with the zero-based channel and the state as 0 or
    // 1.
    EXPECT_EQ(on.cmd.ToString(), "Command DIO 0 to 1 - Pre: 4 - Succ: 6 -2 -2");
    EXPECT_EQ(off.cmd.ToString(), "Command GSig 99 to 0 - Pre: 4 - Succ: 6 -2 -2");
}

TEST(CommandDIORun, ChannelSetByHandOutsideTheArraysWritesNothing) {
    CommandDIO c;
    c.state = true;
    RobotState state;
    // Channels set directly skip ReadXML's range check; -1, the first index past each array and
    // 1000 must all leave the state unchanged.
    for (int channel : {-1, RobotState::maxIOs, 1000}) {
        c.isDOut = true;
        c.channel = channel;
        c.Interpolate(10, 100.0f, &state);
        c.isDOut = false;
        // maxIOs is swapped for maxSignals so the signal pass also tries the first index past its
        // own array.
        c.channel = channel == RobotState::maxIOs ? RobotState::maxSignals : channel;
        c.Interpolate(10, 100.0f, &state);
    }
    const RobotState untouched;
    EXPECT_EQ(std::memcmp(state.DOut, untouched.DOut, sizeof(state.DOut)), 0);
    EXPECT_EQ(std::memcmp(state.GSig, untouched.GSig, sizeof(state.GSig)), 0);
}

// ---------------------------------------------------------------------------------------
// Gripper

TEST(CommandGripperRead, PositionClampedOptionalAndOneThatDoesNotReadRefused) {
    struct Case {
        const char* attributes;
        float position;
        const char* info;   // informational line, empty when none
        const char* error;  // error line, empty when none
        float second = 0.0f;  // grippers 2 and 3
        float third = 0.0f;
    };
    // Position is clamped to 0..100 and is 0 when absent. A text that does not read in full, or a
    // NaN, leaves the command invalid with an error naming the attribute, and the position stays
    // 0. Position2 and Position3 fill position[1] and position[2] under the same rules.
    const Case cases[] = {
        {R"(Nr="2" Position="150")", 100.0f, "   Nr. 2: Gripper Position 100.0", ""},
        {R"(Nr="2" Position="-5")", 0.0f, "   Nr. 2: Gripper Position 0.0", ""},
        {R"(Nr="3" Position="42.5")", 42.5f, "   Nr. 3: Gripper Position 42.5", ""},
        {R"(Nr="4")", 0.0f, "   Nr. 4: Gripper Position 0.0", ""},
        {R"(Nr="5" Position="open")", 0.0f, "",
         "ERROR - IPO: Could not read gripper command: Could not parse attribute 'Position'"},
        {R"(Nr="5" Position="50%")", 0.0f, "",
         "ERROR - IPO: Could not read gripper command: Could not parse attribute 'Position'"},
        {R"(Nr="6" Position="nan")", 0.0f, "",
         "ERROR - IPO: Could not read gripper command: Attribute 'Position' is not a number"},
        // An infinity is a float above 100 (or below 0) like any other and is clamped.
        {R"(Nr="7" Position="inf")", 100.0f, "   Nr. 7: Gripper Position 100.0", ""},
        {R"(Nr="7" Position="-inf")", 0.0f, "   Nr. 7: Gripper Position 0.0", ""},
        // Grippers 2 and 3, as a saved taught command holds them, are clamped alike.
        {R"(Nr="8" Position="10" Position2="150" Position3="33.5")", 10.0f, "   Nr. 8: Gripper Position 10.0", "", 100.0f,
         33.5f},
        {R"(Nr="9" Position2="nan")", 0.0f, "",
         "ERROR - IPO: Could not read gripper command: Attribute 'Position2' is not a number"},
    };
    for (const Case& k : cases) {
        ReadBothWays<CommandGripper>(std::string("<Gripper ") + k.attributes + " />", k.info, k.error,
                                     [&k](const CommandGripper& c) {
                                         // A position that does not read is refused, not taken as 0.
                                         EXPECT_EQ(c.valid, *k.error == '\0');
                                         EXPECT_FLOAT_EQ(c.position[0], k.position);
                                         EXPECT_FLOAT_EQ(c.position[1], k.second);
                                         EXPECT_FLOAT_EQ(c.position[2], k.third);
                                         EXPECT_TRUE(c.IsCombinable());
                                     });
    }
}

TEST(CommandGripperRun, WritesAllThreeSetPointsAndItsElement) {
    // The constructor sets gripper 1 only; grippers 2 and 3 stay at 0.
    CommandGripper c(42.5f);
    c.nextSuccessor = 9;
    EXPECT_EQ(c.className, "CommandGripper");
    RobotState state;
    state.gripper[0] = 10.0f;
    state.gripper[1] = 20.0f;
    state.gripper[2] = 30.0f;
    // Interpolate copies all three set points, so grippers 2 and 3 drop from 20 and 30 to 0.
    EXPECT_EQ(c.Interpolate(10, 100.0f, &state), 9);
    EXPECT_FLOAT_EQ(state.gripper[0], 42.5f);
    EXPECT_FLOAT_EQ(state.gripper[1], 0.0f);
    EXPECT_FLOAT_EQ(state.gripper[2], 0.0f);

    TestSupport::TempDataRoot root;
    const std::string path = root.Path() + "/gripper.xml";
    c.number = 7;
    c.description = "grip \"it\"";
    {
        std::ofstream out(path);
        c.WriteXML(&out, 1);
        // A null stream writes nothing, so the file ends up holding only the two elements checked
        // below.
        c.WriteXML(nullptr, 8);
        // A taught command sets all three; each comes back.
        CommandGripper three;
        three.number = 8;
        three.position[1] = 20.5f;
        three.position[2] = 100.0f;
        three.WriteXML(&out, 2);
    }
    // The quotes in Descr are escaped as &quot;. Position2 and Position3 are left out of the first
    // element, whose values are 0, and appear in the second. Whole numbers are written without
    // decimals, so 100.0 shows as 100.
    EXPECT_EQ(TestSupport::ReadWholeFile(path),
              "<Gripper Nr=\"7\" Position=\"42.5\" Descr=\"grip &quot;it&quot;\" />\n"
              "<Gripper Nr=\"8\" Position=\"0\" Position2=\"20.5\" Position3=\"100\" Descr=\"\" />\n");
}

// ---------------------------------------------------------------------------------------
// Variables for Camera and Plugin

// Joints 0..2 are the translation, joint 3 is A; e1..e3 pass through.
using FakeKinematic = TestSupport::PlanarKinematic;

// A store with the fake kinematic, a position "Target" at (1, 2, 3) with A = 0 and a
// number "Model" at 7.
class VariablesFixture : public ::testing::Test {
protected:
    VariablesFixture() {
        // The memory owns the kinematic, which solves joints for stored positions; live is the
        // robot state handed to the memory.
        memory.SetKinematic(std::make_unique<FakeKinematic>());
        memory.SetRobotState(&live);
        RobotState start;
        start.pose.SetTranslation(1.0f, 2.0f, 3.0f);
        memory.SetVariable(MemoryPosition("Target", start, false), Programs::ContentUnchanged);
        // Target is stored as a position with ContentUnchanged and Model as a number with
        // ContentNumber; the tests check both against these start values.
        memory.SetVariable(MemoryPosition("Model", 7.0, false), Programs::ContentNumber);
    }

    // Lookups use lower-case names although the variables were stored as Target and Model, so
    // names match without regard to case.
    MemoryPosition Target() { return memory.GetVariable("target"); }
    double Model() { return memory.GetVariable("model").value; }

    // The stored target carries this pose, its rotation built from A, B, C, and the
    // joints that the kinematic solved for it.
    void ExpectTarget(const Vector3& p, const Vector3& abc) {
        const MemoryPosition t = Target();
        EXPECT_FLOAT_EQ(t.state.A, abc.x);
        EXPECT_FLOAT_EQ(t.state.B, abc.y);
        EXPECT_FLOAT_EQ(t.state.C, abc.z);
        DataTypes::Matrix44 expected;
        expected.SetRotationABCDeg2(abc.x, abc.y, abc.z);
        expected.SetTranslation(p);
        EXPECT_TRUE(t.state.pose.Equals(expected, 1e-5f)) << t.state.pose.ToString();
        // The fake kinematic maps x, y and z onto joints 0..2 and A onto joint 3, so the solved
        // joints echo the pose.
        EXPECT_FLOAT_EQ(t.state.jointSet[0], p.x);
        EXPECT_FLOAT_EQ(t.state.jointSet[1], p.y);
        EXPECT_FLOAT_EQ(t.state.jointSet[2], p.z);
        // A comes back through the rotation and the kinematic, so it is compared with a tolerance.
        EXPECT_NEAR(t.state.jointSet[3], abc.x, 1e-3f);
    }

    RobotState live;
    ProgramMemory memory;
};

// ---------------------------------------------------------------------------------------
// Camera

const char* kCameraXml =
    R"(<Camera Nr="5" CameraName="Cam1" CameraType="IFMO2D" VarTargetPos="Target" VarModelClass="MODEL" />)";

TEST(CommandCameraRead, AllFourAttributesRequired) {
    // All four attributes are needed; the two variable names are lower-cased, while the camera
    // name and type keep their case.
    ReadBothWays<CommandCamera>(kCameraXml, "   Nr. 5: Camera: Cam1 Type: IFMO2D PosVariable: target ClassVariable: model",
                                "", [](const CommandCamera& c) {
                                    EXPECT_TRUE(c.valid);
                                    EXPECT_EQ(c.className, "CommandCamera");
                                    EXPECT_TRUE(c.IsCombinable());
                                    EXPECT_EQ(c.cameraName, "Cam1");
                                    EXPECT_EQ(c.cameraType, "IFMO2D");
                                    EXPECT_EQ(c.varTargetPos, "target");
                                    EXPECT_EQ(c.varModelClass, "model");
                                });
    for (const char* attribute :
         {R"(CameraName="Cam1")", R"(CameraType="IFMO2D")", R"(VarTargetPos="Target")", R"(VarModelClass="MODEL")"}) {
        std::string xml = kCameraXml;
        // Each pass removes one attribute and expects the incomplete-arguments error both quiet
        // and loud.
        xml.erase(xml.find(attribute), std::strlen(attribute));
        ReadBothWays<CommandCamera>(xml, "", "Could not read CommandCamera, incomplete arguments",
                                    [](const CommandCamera& c) { EXPECT_FALSE(c.valid); });
    }
    Loaded<CommandCamera> l(kCameraXml);
    EXPECT_EQ(l.cmd.ToString(), "Command Camera Cam1 (IFMO2D) PosVariable: target ClassVariable: model - Pre: 4 - Succ: 6 -2 -2");
}

// Hands out a preset target, or leaves the arguments alone when it has none.
class FakeCamera : public Camera::CameraInterface {
public:
    FakeCamera(const std::string& type, const std::string& name) : CameraInterface(type, name) {}
    void Start() override {}
    void Stop() override {}
    // Counts every call, so a test can prove the camera was never asked. Without a target it
    // returns false and leaves the arguments as the command passed them.
    bool GetTargetPos(Vector3& pos, Vector3& ori, int& model) const override {
        ++calls;
        if (!hasTarget) {
            return false;
        }
        pos = position;
        ori = orientation;
        model = modelClass;
        return true;
    }
    int Read(tinyxml2::XMLElement&) override { return 0; }
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument&) override { return nullptr; }
    std::string GetHVPConfigString(int) const override { return ""; }
    int GetStatus() const override {
        ADD_FAILURE() << "the camera command does not ask for the status";
        return 2;
    }

    bool hasTarget = true;
    Vector3 position{100.0f, 200.0f, 300.0f};
    Vector3 orientation{90.0f, 0.0f, 0.0f};
    int modelClass = 3;
    // Mutable because GetTargetPos is const.
    mutable int calls = 0;
};

// Registers the camera in the process-wide manager for the test's lifetime.
class CommandCameraRun : public VariablesFixture {
protected:
    // The manager takes ownership, so the raw pointer lets a test change the fake afterwards. The
    // name is recorded so the destructor can remove the camera and it does not stay in the shared
    // manager after the test.
    FakeCamera* Register(const std::string& type, const std::string& name = "Cam1") {
        auto camera = std::make_unique<FakeCamera>(type, name);
        FakeCamera* raw = camera.get();
        Camera::CameraManager::Instance().Add(std::move(camera));
        registered.push_back(name);
        return raw;
    }
    ~CommandCameraRun() override {
        for (const std::string& name : registered) {
            Camera::CameraManager::Instance().Remove(name);
        }
    }

    // Built from kCameraXml for each test; SetUp then points it at the fixture's memory.
    Loaded<CommandCamera> command{kCameraXml};
    RobotState state;
    std::vector<std::string> registered;

    void SetUp() override { command.cmd.memory = &memory; }
};

TEST_F(CommandCameraRun, WritesBothVariablesRebuildsRotationAndRecomputesJoints) {
    FakeCamera* camera = Register("IFMO2D");
    // Position (100, 200, 300) and A = 90 are stored into target with the joints recomputed, and
    // model class 3 into model; the camera is asked exactly once.
    EXPECT_EQ(command.cmd.Interpolate(10, 100.0f, &state), 6);
    EXPECT_EQ(camera->calls, 1);
    ExpectTarget({100.0f, 200.0f, 300.0f}, {90.0f, 0.0f, 0.0f});
    EXPECT_DOUBLE_EQ(Model(), 3.0);
}

TEST_F(CommandCameraRun, WithoutATargetTheStartValuesAndModelMinusOneAreStored) {
    Register("IFMO2D")->hasTarget = false;
    // Even without a target the command stores: the target keeps its start pose with zero
    // rotation, and model becomes -1.
    EXPECT_EQ(command.cmd.Interpolate(10, 100.0f, &state), 6);
    ExpectTarget({1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f});
    EXPECT_DOUBLE_EQ(Model(), -1.0);
}

TEST_F(CommandCameraRun, TypeIsComparedWithoutCaseAndSimStandsInForAny) {
    struct Case {
        const char* cameraType;    // the registered camera's type id
        const char* expectedType;  // "CameraType" of the element
        bool passes;
    };
    // Types are compared without case. A registered Sim camera satisfies any expected type, but an
    // expected Sim is not met by a camera of another type.
    const Case cases[] = {
        {"IFMO2D", "ifmo2d", true},
        {"IFMO2D", "IFMO2D", true},
        {"Sim", "IFMO2D", true},
        {"Sim", "SolutionBinPicking", true},
        {"IFMO2D", "SolutionBinPicking", false},
        {"SolutionBinPicking", "Sim", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.cameraType) + " for " + k.expectedType);
        Register(k.cameraType);
        command.cmd.cameraType = k.expectedType;
        // model is reset to 7 in each pass so a refused type can be shown to store nothing.
        memory.SetVariableSingle("model", 7.0, false);
        TestSupport::LogCapture log;
        if (k.passes) {
            EXPECT_EQ(command.cmd.Interpolate(10, 100.0f, &state), 6);
            EXPECT_DOUBLE_EQ(Model(), 3.0);
            continue;
        }
        const std::string text = std::string("CommandCamera: Type of camera Cam1 does not match, expected ") +
                                 k.expectedType + ", is " + k.cameraType;
        try {
            command.cmd.Interpolate(10, 100.0f, &state);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), text);
        }
        // The mismatch is thrown as invalid_argument and also logged with the same text.
        EXPECT_TRUE(HasLine(log, text)) << log.Joined();
        EXPECT_DOUBLE_EQ(Model(), 7.0) << "nothing stored";
    }
}

TEST_F(CommandCameraRun, UnknownCameraOrVariableThrowsBeforeAnythingIsStored) {
    TestSupport::LogCapture log;
    command.cmd.cameraName = "Nope";
    try {
        command.cmd.Interpolate(10, 100.0f, &state);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CommandCamera: Camera Nope does not exist");
    }
    // The unknown camera is logged and thrown before anything is stored, so model keeps 7.
    EXPECT_TRUE(HasLine(log, "CommandCamera: Camera Nope does not exist")) << log.Joined();
    EXPECT_DOUBLE_EQ(Model(), 7.0);

    Register("IFMO2D");
    command.cmd.cameraName = "CAM1";  // names match without regard to case
    // With the camera present, the missing target variable is what throws.
    command.cmd.varTargetPos = "missing";
    try {
        command.cmd.Interpolate(10, 100.0f, &state);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Command: Could not find variable \"missing\"!");
    }
    EXPECT_DOUBLE_EQ(Model(), 7.0);
}

TEST_F(CommandCameraRun, LongNamesAreCutToTheirBuffers) {
    const std::string longName(400, 'n');
    command.cmd.cameraName = longName;
    try {
        command.cmd.Interpolate(10, 100.0f, &state);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The unknown-camera message is cut to its first 127 characters.
        EXPECT_EQ(std::string(e.what()), ("CommandCamera: Camera " + longName).substr(0, 127));
    }
    Register("IFMO2D", longName);
    command.cmd.cameraType = std::string(400, 't');
    try {
        command.cmd.Interpolate(10, 100.0f, &state);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The type-mismatch message and ToString are both cut to 255 characters.
        EXPECT_EQ(std::string(e.what()).size(), 255u);
    }
    EXPECT_EQ(command.cmd.ToString().size(), 255u);
}

// ---------------------------------------------------------------------------------------
// Plugin

const char* kPluginXml =
    R"(<Plugin Nr="8" PluginName="PluginSmartCameraIFMO2D" VarTargetPos="TARGET" VarModelClass="Model" />)";

TEST(CommandPluginRead, AllThreeAttributesRequiredAndLowerCased) {
    // The plug-in name and both variable names are lower-cased. pluginManager stays null after
    // reading, and Interpolate throws runtime_error while it is null.
    ReadBothWays<CommandPlugin>(
        kPluginXml, "   Nr. 8: Plugin: pluginsmartcameraifmo2d PosVariable: target ClassVariable: model", "",
        [](const CommandPlugin& c) {
            EXPECT_TRUE(c.valid);
            EXPECT_EQ(c.className, "CommandPlugin");
            EXPECT_TRUE(c.IsCombinable());
            EXPECT_EQ(c.pluginName, "pluginsmartcameraifmo2d");
            EXPECT_EQ(c.varTargetPos, "target");
            EXPECT_EQ(c.varModelClass, "model");
            EXPECT_EQ(c.pluginManager, nullptr);
        });
    for (const char* attribute :
         {R"(PluginName="PluginSmartCameraIFMO2D")", R"(VarTargetPos="TARGET")", R"(VarModelClass="Model")"}) {
        std::string xml = kPluginXml;
        xml.erase(xml.find(attribute), std::strlen(attribute));
        ReadBothWays<CommandPlugin>(xml, "", "Could not read CommandPlugin, incomplete arguments",
                                    [](const CommandPlugin& c) { EXPECT_FALSE(c.valid); });
    }
    Loaded<CommandPlugin> l(kPluginXml);
    EXPECT_EQ(l.cmd.ToString(),
              "Command Plugin pluginsmartcameraifmo2d PosVariable: target ClassVariable: model - Pre: 4 - Succ: 6 -2 -2");
}

// Delivers a target on the given call; records what it was handed.
class FakePluginManager : public PluginFramework::PluginManager {
public:
    // Records the buffers it is handed and copies the incoming pose. It returns 0 before its
    // deliverOnCall-th call; from then on it writes the translation into pose[3], pose[7] and
    // pose[11], the angles into orientation, and 3 into modelClass, and returns 1. It also changes
    // pose[0] to show that the command takes back only the translation.
    int ExecutePluginCmdTarget(const std::string& name, int* modelClass, float* joints, float* pose,
                               float* orientation, bool* dIn, bool* dOut) override {
        ++calls;
        lastName = name;
        lastJoints = joints;
        lastDIn = dIn;
        lastDOut = dOut;
        for (int i = 0; i < 12; ++i) {
            handedPose[i] = pose[i];
        }
        handedA = orientation[0];
        if (calls < deliverOnCall) {
            return 0;
        }
        pose[3] = 10.0f;
        pose[7] = 20.0f;
        pose[11] = 30.0f;
        pose[0] = 99.0f;  // only the translation is taken back
        orientation[0] = 90.0f;
        orientation[1] = 0.0f;
        orientation[2] = 0.0f;
        *modelClass = 3;
        return 1;
    }

    int deliverOnCall = 3;
    int calls = 0;
    std::string lastName;
    const float* lastJoints = nullptr;
    const bool* lastDIn = nullptr;
    const bool* lastDOut = nullptr;
    float handedPose[12] = {};
    float handedA = 0.0f;
};

class CommandPluginRun : public VariablesFixture {
protected:
    void SetUp() override {
        command.cmd.memory = &memory;
        // The command does not own the manager; plugins lives in the fixture for the whole test.
        command.cmd.pluginManager = &plugins;
    }
    Loaded<CommandPlugin> command{kPluginXml};
    FakePluginManager plugins;
    RobotState state;
};

TEST_F(CommandPluginRun, WaitsUntilThePluginDeliversThenStoresAndLogs) {
    for (int call = 1; call < 3; ++call) {
        TestSupport::LogCapture log;
        // Calls before delivery return -1, and no received pose is logged.
        EXPECT_EQ(command.cmd.Interpolate(10, 100.0f, &state), -1) << call;
        EXPECT_FALSE(log.Contains("Plugin: X=")) << log.Joined();
        // Stored on every call, with the model class the command started from.
        EXPECT_DOUBLE_EQ(Model(), -1.0);
        ExpectTarget({1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f});
    }
    EXPECT_EQ(plugins.lastName, "pluginsmartcameraifmo2d");
    // The live state's jointSet, DIn and DOut arrays are handed by pointer, not copied.
    EXPECT_EQ(plugins.lastJoints, state.jointSet);
    EXPECT_EQ(plugins.lastDIn, state.DIn);
    EXPECT_EQ(plugins.lastDOut, state.DOut);
    // The target's pose is handed with its translation at indices 3, 7 and 11, which is why the
    // fake writes there.
    EXPECT_FLOAT_EQ(plugins.handedPose[3], 1.0f);
    EXPECT_FLOAT_EQ(plugins.handedPose[7], 2.0f);
    EXPECT_FLOAT_EQ(plugins.handedPose[11], 3.0f);
    EXPECT_FLOAT_EQ(plugins.handedPose[0], 1.0f);

    TestSupport::LogCapture log;
    // The third call delivers: the command logs the received pose and class, stores them, and
    // returns successor 6.
    EXPECT_EQ(command.cmd.Interpolate(10, 100.0f, &state), 6);
    EXPECT_TRUE(HasLine(log, "Plugin: X=10.0 Y=20.0 Z=30.0 -- A=90.0 B=0.0 C=0.0  - ModelClass=3")) << log.Joined();
    EXPECT_EQ(plugins.calls, 3);
    ExpectTarget({10.0f, 20.0f, 30.0f}, {90.0f, 0.0f, 0.0f});
    EXPECT_DOUBLE_EQ(Model(), 3.0);
}

TEST_F(CommandPluginRun, ManagerFaultsPassThrough) {
    PluginFramework::PluginManager real;
    // A real manager whose camera plug-in was never started throws runtime_error, and Interpolate
    // passes it on unchanged.
    command.cmd.pluginManager = &real;
    EXPECT_THROW(
        {
            try {
                command.cmd.Interpolate(10, 100.0f, &state);
            } catch (const std::runtime_error& e) {
                // The camera plug-in exists but was never started.
                EXPECT_STREQ(e.what(), "PluginManager - Camera not connected!");
                throw;
            }
        },
        std::runtime_error);

    command.cmd.pluginManager = nullptr;
    EXPECT_THROW(command.cmd.Interpolate(10, 100.0f, &state), std::runtime_error);

    command.cmd.pluginManager = &plugins;
    command.cmd.varModelClass = "missing";
    // The unknown model variable throws invalid_argument before the manager is called, which the
    // call count of 0 shows.
    EXPECT_THROW(command.cmd.Interpolate(10, 100.0f, &state), std::invalid_argument);
    EXPECT_EQ(plugins.calls, 0);
}

// Camera and Plugin name a position for the target and a number for the model class; the
// other type is refused by name before the device is asked and before anything is stored.
TEST_F(CommandCameraRun, CameraAndPluginRefuseVariablesOfTheWrongType) {
    FakeCamera* camera = Register("IFMO2D");
    FakePluginManager plugins;
    plugins.deliverOnCall = 1;
    Loaded<CommandPlugin> plugin{kPluginXml};
    plugin.cmd.memory = &memory;
    plugin.cmd.pluginManager = &plugins;
    // Count is a number and Spot a position, each used where the other type is required.
    memory.SetVariableSingle("Count", 5.0, true);
    RobotState somewhere;
    somewhere.pose.SetTranslation(4.0f, 5.0f, 6.0f);
    memory.SetVariable(MemoryPosition("Spot", somewhere, false), Programs::ContentUnchanged);
    struct Case {
        const char* targetVariable;
        const char* modelVariable;
        const char* variableInText;
        const char* expectedType;
    };
    // The first pass names a number as the target position, the second a position as the model
    // class. The message names the offending variable and the type it should have.
    for (const Case& k : {Case{"count", "model", "count", "position"}, Case{"target", "spot", "spot", "number"}}) {
        command.cmd.varTargetPos = k.targetVariable;
        command.cmd.varModelClass = k.modelVariable;
        plugin.cmd.varTargetPos = k.targetVariable;
        plugin.cmd.varModelClass = k.modelVariable;
        const std::string tail = std::string(": variable \"") + k.variableInText + "\" is not a " + k.expectedType +
                                 " variable";
        try {
            command.cmd.Interpolate(10, 100.0f, &state);
            ADD_FAILURE() << "Camera accepted " << tail;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), "CommandCamera" + tail);
        }
        try {
            plugin.cmd.Interpolate(10, 100.0f, &state);
            ADD_FAILURE() << "Plugin accepted " << tail;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), "CommandPlugin" + tail);
        }
        // Neither device was asked, and every variable still holds its value from before.
        EXPECT_EQ(camera->calls, 0);
        EXPECT_EQ(plugins.calls, 0);
        EXPECT_DOUBLE_EQ(Model(), 7.0);
        EXPECT_DOUBLE_EQ(memory.GetVariable("count").value, 5.0);
        EXPECT_FLOAT_EQ(memory.GetVariable("spot").state.pose(0, 3), 4.0f);
        EXPECT_FLOAT_EQ(Target().state.pose(0, 3), 1.0f);
    }
}

}  // namespace
