/*
 * Tests the three grid commands: reading each from an XML element, then running it against a
 * ProgramMemory that uses the planar kinematic. The fixture stores corner variables pA, pB and pC
 * before each test. CommandMatrix is re-entered once per place: each call writes the next place
 * into the target variable and returns bodySuccessor, and once every place has been produced it
 * returns nextSuccessor and starts over. CommandMatrixDefinition computes a grid from the corners
 * and stores it under a name. CommandMatrixQuery then turns an index variable into one place of
 * that stored grid, so Define must run before any query.
 */
#include "program/CommandMatrix.h"
#include "program/CommandMatrixDefinition.h"
#include "program/CommandMatrixQuery.h"

#include "kinematics/RobotKinematic.h"
#include "testsupport/PlanarKinematic.h"
#include "program/ProgramMemory.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using DataTypes::RobotState;
using Programs::MemoryPosition;
using Programs::ProgramMemory;

namespace {

// Joints 0..2 are the translation, joint 3 the turn A about z; external axes pass.
using FakeKinematic = TestSupport::PlanarKinematicT<true>;

// Parses the element and reads it into a fresh command whose valid flag is left unchecked. Callers
// that inspect fields must pass well-formed XML. quiet defaults to true so helper reads do not add
// log lines.
template <typename T>
std::unique_ptr<T> Read(const std::string& xml, bool quiet = true) {
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    auto cmd = std::make_unique<T>();
    cmd->ReadXML(doc.FirstChildElement(), quiet);
    return cmd;
}

// The rotation comes from A alone and the translation is set after UpdateMatrixFromABC, so the
// corner always ends at (x, y, z) whatever the rebuild writes. j0 lets joint interpolation be
// checked along a row.
RobotState Corner(float x, float y, float z, float a = 0.0f, float j0 = 0.0f) {
    RobotState s;
    s.A = a;
    s.UpdateMatrixFromABC();
    s.pose.SetTranslation(x, y, z);
    s.jointSet[0] = j0;
    return s;
}

// ---- Reading ----

struct ReadCase {
    const char* xml;
    bool valid;
    // The exact log line the read must produce once.
    const char* line;
};

// The valid Matrix element used both by the read table and by the running fixture: 3 places in x,
// 2 in y, target variable Target.
const char* kMatrix =
    R"(<Matrix Nr="4" CntX="3" CntY="2" VarPointA="pA" VarPointB="pB" VarPointC="pC" VarTargetPos="Target" )"
    R"(VarCntX="cx" VarCntY="cy" />)";

// Each row gives the element, the expected valid flag and the one line it must log. Three kinds of
// failure have distinct messages: an absent attribute, a count that cannot be parsed, and a count
// below 1. For MatrixDefinition both 0 and -1 are refused. For MatrixQuery a missing Nr is an
// error too.
const ReadCase kReads[] = {
    {kMatrix, true, "   Nr. 4: Matrix: [3,2] A: pA, B: pB, C: pC, Target: Target, cntX: cx, cntY: cy"},
    {R"(<Matrix Nr="4" CntX="1" CntY="2" VarPointA="pA" VarPointB="pB" VarPointC="pC" VarTargetPos="T" VarCntX="cx" )"
     R"(VarCntY="cy" />)",
     true, "   Nr. 4: Matrix: [1,2] A: pA, B: pB, C: pC, Target: T, cntX: cx, cntY: cy"},
    {R"(<Matrix Nr="4" CntX="3" CntY="2" VarPointA="pA" VarPointB="pB" VarPointC="pC" VarTargetPos="T" VarCntX="cx" />)",
     false, "Could not read CommandMatrix, incomplete arguments"},
    {R"(<Matrix Nr="4" CntY="2" VarPointA="pA" VarPointB="pB" VarPointC="pC" VarTargetPos="T" VarCntX="cx" )"
     R"(VarCntY="cy" />)",
     false, "Could not read CommandMatrix, incomplete arguments"},
    {R"(<Matrix Nr="4" CntX="0" CntY="2" VarPointA="pA" VarPointB="pB" VarPointC="pC" VarTargetPos="T" VarCntX="cx" )"
     R"(VarCntY="cy" />)",
     false, "   Nr. 4: ERROR Matrix: [0,2] needs at least one place in each direction"},
    // A count beyond int is unreadable, not cut to 32 bits (4294967299 would be 3).
    {R"(<Matrix Nr="4" CntX="4294967299" CntY="2" VarPointA="pA" VarPointB="pB" VarPointC="pC" VarTargetPos="T" )"
     R"(VarCntX="cx" VarCntY="cy" />)",
     false, "Could not read CommandMatrix: Could not parse attribute 'CntX'"},
    {R"(<Matrix Nr="4" CntX="2" CntY="3x" VarPointA="pA" VarPointB="pB" VarPointC="pC" VarTargetPos="T" )"
     R"(VarCntX="cx" VarCntY="cy" />)",
     false, "Could not read CommandMatrix: Could not parse attribute 'CntY'"},
    {R"(<MatrixDefinition Nr="2" CntX="3" CntY="2" Name="Pal" VarPointA="pA" VarPointB="pB" VarPointC="pC" />)", true,
     "   Nr. 2: MatrixDefinition: Pal [3,2] A: pA, B: pB, C: pC"},
    {R"(<MatrixDefinition Nr="2" CntX="3" Name="Pal" VarPointA="pA" VarPointB="pB" VarPointC="pC" />)", false,
     "Error: Could not read MatrixDefinition: Could not find attribute 'CntY'"},
    {R"(<MatrixDefinition Nr="2" CntX="three" CntY="2" Name="Pal" VarPointA="pA" VarPointB="pB" VarPointC="pC" />)",
     false, "Error: Could not read MatrixDefinition: Could not parse attribute 'CntX'"},
    {R"(<MatrixDefinition Nr="2" CntX="3" CntY="4294967298" Name="Pal" VarPointA="pA" VarPointB="pB" VarPointC="pC" />)",
     false, "Error: Could not read MatrixDefinition: Could not parse attribute 'CntY'"},
    {R"(<MatrixDefinition Nr="2" CntX="0" CntY="2" Name="Pal" VarPointA="pA" VarPointB="pB" VarPointC="pC" />)", false,
     "Error: Could not read MatrixDefinition: CntX and CntY must be 1 or more"},
    {R"(<MatrixDefinition Nr="2" CntX="3" CntY="-1" Name="Pal" VarPointA="pA" VarPointB="pB" VarPointC="pC" />)", false,
     "Error: Could not read MatrixDefinition: CntX and CntY must be 1 or more"},
    {R"(<MatrixQuery Nr="3" Name="Pal" VarIndex="i" VarTargetPos="T" VarCntX="cx" VarCntY="cy" />)", true,
     "   Nr. 3: MatrixQuery: Pal, Index: i, Target: T, cntX: cx, cntY: cy"},
    {R"(<MatrixQuery Nr="3" Name="Pal" VarIndex="i" VarTargetPos="T" VarCntY="cy" />)", false,
     "Error: Could not read MatrixQuery: Could not find attribute 'VarCntX'"},
    {R"(<MatrixQuery Name="Pal" VarIndex="i" VarTargetPos="T" VarCntX="cx" VarCntY="cy" />)", false,
     "Error: Could not read MatrixQuery: Could not find attribute 'Nr'"},
};

// The element name chooses the command class; the table holds only these three tags.
bool ReadValid(const std::string& xml, bool quiet) {
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    const std::string tag = doc.FirstChildElement()->Name();
    std::unique_ptr<Command> cmd;
    if (tag == "Matrix") cmd = std::make_unique<CommandMatrix>();
    if (tag == "MatrixDefinition") cmd = std::make_unique<CommandMatrixDefinition>();
    if (tag == "MatrixQuery") cmd = std::make_unique<CommandMatrixQuery>();
    cmd->ReadXML(doc.FirstChildElement(), quiet);
    return cmd->valid;
}

// Each row is read loud and then quiet, each time in a fresh capture, and the same line must
// appear exactly once both times. So these commands log their informational line even when quiet.
TEST(PalletRead, ValidFlagAndExactLineWhetherQuietOrNot) {
    for (const ReadCase& c : kReads) {
        for (const bool quiet : {false, true}) {
            TestSupport::LogCapture log;
            EXPECT_EQ(ReadValid(c.xml, quiet), c.valid) << c.xml;
            EXPECT_EQ(log.Count(c.line), 1) << c.xml << "\n" << log.Joined();
        }
    }
}

// The tail after Pre and Succ shows predecessor and successors as a fresh read leaves them. The
// matrix reports itself combinable.
TEST(PalletRead, FieldsAndLines) {
    auto matrix = Read<CommandMatrix>(kMatrix);
    EXPECT_EQ(matrix->CntX, 3);
    EXPECT_EQ(matrix->CntY, 2);
    EXPECT_EQ(matrix->varTargetPos, "Target");
    EXPECT_TRUE(matrix->IsCombinable());
    EXPECT_EQ(matrix->ToString(),
              "Command Matrix [3,2] A: pA, B: pB, C: pC, Target: Target, cntX: cx, cntY: cy - Pre: -42 - Succ: -2 -2 -2");

    auto def = Read<CommandMatrixDefinition>(
        R"(<MatrixDefinition Nr="2" CntX="3" CntY="2" Name="Pal" VarPointA="pA" VarPointB="pB" VarPointC="pC" />)");
    EXPECT_EQ(def->className, "CommandMatrixDefinition");
    EXPECT_EQ(def->ToString(), "Command MatrixDefinition Pal [3,2] A: pA, B: pB, C: pC - Pre: -42 - Succ: -2 -2 -2");

    auto query = Read<CommandMatrixQuery>(
        R"(<MatrixQuery Nr="3" Name="Pal" VarIndex="i" VarTargetPos="T" VarCntX="cx" VarCntY="cy" />)");
    EXPECT_EQ(query->className, "CommandMatrixQuery");
    EXPECT_EQ(query->ToString(), "Command MatrixQuery Pal, Index: i, Target: T, cntX: cx, cntY: cy - Pre: -42 - Succ: -2 -2 -2");
}

// ---- Running ----

// Corners A (0, 0, 0), B (200, 0, 0), C (0, 100, 0); B is turned A = 30 and has joint 0 at
// 20, so angles and joints are interpolated along the rows too.
class PalletRun : public ::testing::Test {
protected:
    // The kinematic and the live state must be in memory before corners are stored and commands
    // run.
    PalletRun() {
        memory.SetKinematic(std::make_unique<FakeKinematic>());
        memory.SetRobotState(&live);
        SetCorners(Corner(0, 0, 0), Corner(200, 0, 0, 30, 20), Corner(0, 100, 0));
    }
    // Replaces all three corner variables; tests call it again to check when a command reads them.
    void SetCorners(const RobotState& a, const RobotState& b, const RobotState& c) {
        memory.SetVariable(MemoryPosition("pA", a, false), Programs::ContentUnchanged);
        memory.SetVariable(MemoryPosition("pB", b, false), Programs::ContentUnchanged);
        memory.SetVariable(MemoryPosition("pC", c, false), Programs::ContentUnchanged);
    }
    // Memory is attached on every call so that any command can be run. Each call is one 10 ms
    // cycle at 100 % override on the fixture's cycle state and returns the chosen successor.
    int Run(Command& cmd) {
        cmd.memory = &memory;
        return cmd.Interpolate(10, 100.0f, &cycle);
    }
    // Counts are set after reading, bypassing read validation, so that zero and negative grids
    // reach the running code. The distinct successors 5 and 9 tell "a place was written" from "all
    // places done".
    std::unique_ptr<CommandMatrix> Matrix(int cntX, int cntY) {
        auto m = Read<CommandMatrix>(kMatrix);
        m->CntX = cntX;
        m->CntY = cntY;
        m->bodySuccessor = 5;
        m->nextSuccessor = 9;
        return m;
    }
    // Always defines the grid named Pal, with the counts overridden after reading. The definition
    // finishes in a single call, returning nextSuccessor 6. ASSERT_EQ here returns only from this
    // helper.
    void Define(int cntX, int cntY) {
        auto def = Read<CommandMatrixDefinition>(
            R"(<MatrixDefinition Nr="2" CntX="3" CntY="2" Name="Pal" VarPointA="pA" VarPointB="pB" VarPointC="pC" />)");
        def->CntX = cntX;
        def->CntY = cntY;
        def->nextSuccessor = 6;
        ASSERT_EQ(Run(*def), 6);
    }
    // Reads the numeric value of a variable such as the column or row counter.
    double Number(const std::string& name) { return memory.GetVariable(name).value; }

    ProgramMemory memory;
    RobotState live;
    RobotState cycle;
};

// Trace for place 4: ix = 4 % 3 = 1 and iy = 4 / 3 = 1. That gives x = 200 * 1/2 = 100, y = 100 *
// 1 = 100, A = 30 * 1/2 = 15 and joint 0 = 20 * 1/2 = 10. The target was named Target but is read
// as target, so lookup ignores case. After the sixth place the next call returns 9 and sets
// firstCycle again, so the second entry starts at place 0.
TEST_F(PalletRun, MatrixWalksThePlacesRowAfterRowAndRestartsOnReEntry) {
    auto m = Matrix(3, 2);
    for (int entry = 0; entry < 2; ++entry) {
        for (int place = 0; place < 6; ++place) {
            SCOPED_TRACE("entry " + std::to_string(entry) + " place " + std::to_string(place));
            ASSERT_EQ(Run(*m), 5);
            const RobotState t = memory.GetVariable("target").state;
            const int ix = place % 3;
            const int iy = place / 3;
            EXPECT_FLOAT_EQ(t.pose.m[3], 100.0f * ix);
            EXPECT_FLOAT_EQ(t.pose.m[7], 100.0f * iy);
            EXPECT_FLOAT_EQ(t.A, 15.0f * ix);
            EXPECT_FLOAT_EQ(t.jointSet[0], 10.0f * ix);
            EXPECT_EQ(Number("cx"), ix);
            EXPECT_EQ(Number("cy"), iy);
        }
        EXPECT_EQ(Run(*m), 9);
        EXPECT_TRUE(m->firstCycle);
    }
    // The cycle's own state is not touched.
    EXPECT_FLOAT_EQ(cycle.pose.m[3], 0.0f);
}

// The second place still lies at x = 100 on the old corners, not 1100, because corners are copied
// only on the first call of an entry.
TEST_F(PalletRun, MatrixTakesCornersOnEntryOnly) {
    auto m = Matrix(3, 2);
    ASSERT_EQ(Run(*m), 5);
    SetCorners(Corner(1000, 0, 0), Corner(1200, 0, 0), Corner(1000, 100, 0));
    ASSERT_EQ(Run(*m), 5);
    EXPECT_FLOAT_EQ(memory.GetVariable("target").state.pose.m[3], 100.0f);
}

// A missing corner throws on entry before anything is written. The command is not left
// half-entered: the next run reads all corners afresh and begins at place (0, 0). The second place
// is then at x = 50 + (250 - 50) / 2 = 150.
TEST_F(PalletRun, MatrixWhoseEntryThrewStartsAtTheRealCornersNextTime) {
    auto m = Matrix(3, 2);
    m->varPointC = "later";
    try {
        Run(*m);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CommandMatrix: Variable 'later' is not defined.");
    }
    EXPECT_FALSE(memory.HasVariable("target"));
    memory.SetVariable(MemoryPosition("later", Corner(50, 150, 0), false), Programs::ContentUnchanged);
    SetCorners(Corner(50, 50, 0), Corner(250, 50, 0), Corner(0, 0, 0));
    ASSERT_EQ(Run(*m), 5);
    const RobotState t = memory.GetVariable("target").state;
    EXPECT_FLOAT_EQ(t.pose.m[3], 50.0f);  // place (0, 0) at corner A, not the base origin
    EXPECT_FLOAT_EQ(t.pose.m[7], 50.0f);
    EXPECT_EQ(Number("cx"), 0);
    EXPECT_EQ(Number("cy"), 0);
    ASSERT_EQ(Run(*m), 5);
    EXPECT_FLOAT_EQ(memory.GetVariable("target").state.pose.m[3], 150.0f);
}

// With one column the x step would divide by CntX - 1 = 0, yet x stays at corner A and A stays a
// number. Grids with a zero or negative count produce no place: every call returns nextSuccessor
// at once.
TEST_F(PalletRun, SingleColumnStaysAtCornerAAndEmptyGridsRunNoPass) {
    auto column = Matrix(1, 2);
    for (int row = 0; row < 2; ++row) {
        ASSERT_EQ(Run(*column), 5);
        const RobotState t = memory.GetVariable("target").state;
        EXPECT_FLOAT_EQ(t.pose.m[3], 0.0f);
        EXPECT_FLOAT_EQ(t.pose.m[7], 100.0f * row);
        EXPECT_FALSE(std::isnan(t.A));
    }
    EXPECT_EQ(Run(*column), 9);

    for (const auto& counts : {std::pair<int, int>{0, 2}, {2, 0}, {-1, 3}}) {
        auto empty = Matrix(counts.first, counts.second);
        EXPECT_EQ(Run(*empty), 9);
        EXPECT_EQ(Run(*empty), 9);
    }
}

// stepX = 1 / (3 - 1) = 0.5 and stepY = 1 / (2 - 1) = 1.0. deltaAB and deltaAC are B - A and C -
// A, and angleDeltaAB carries the 30 degree turn of B. The grid is found as PAL although it was
// named Pal. A definition whose corner is missing throws and stores nothing.
TEST_F(PalletRun, DefinitionStoresTheGrid) {
    Define(3, 2);
    const Programs::MatrixDefinition d = memory.GetMatrixDefinition("PAL");
    EXPECT_EQ(d.CntX, 3);
    EXPECT_EQ(d.CntY, 2);
    EXPECT_DOUBLE_EQ(d.stepX, 0.5);
    EXPECT_DOUBLE_EQ(d.stepY, 1.0);
    EXPECT_FLOAT_EQ(d.deltaAB.x, 200.0f);
    EXPECT_FLOAT_EQ(d.deltaAC.y, 100.0f);
    EXPECT_FLOAT_EQ(d.angleDeltaAB.x, 30.0f);

    auto def = Read<CommandMatrixDefinition>(
        R"(<MatrixDefinition Nr="2" CntX="3" CntY="2" Name="Other" VarPointA="pA" VarPointB="nope" VarPointC="pC" />)");
    try {
        Run(*def);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Variable nope is not defined");
    }
    EXPECT_FALSE(memory.HasMatrixDefinition("other"));
}

struct QueryCase {
    double index;
    // Null means the index names a place; otherwise this is the tail of the error text.
    const char* error;  // null: a place
    float x, y;
    int ix, iy;
};

// The place is ix = index % CntX and iy = index / CntX, with a fractional index cut toward zero.
// For example, 5 gives (2, 1), which is (200, 100), and 2.9 acts as 2, giving (2, 0). Indices at
// or beyond CntX * CntY, negative ones, NaN and infinity are refused. The message quotes the index
// and the grid as CntXxCntY.
TEST_F(PalletRun, QueryComputesThePlaceOfAnIndex) {
    Define(3, 2);
    const char* prefix = "Command MatrixQuery : Index for matrix Pal is out of range: ";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const QueryCase cases[] = {
        {0, nullptr, 0, 0, 0, 0},
        {4, nullptr, 100, 100, 1, 1},
        {5, nullptr, 200, 100, 2, 1},
        {2.9, nullptr, 200, 0, 2, 0},
        {6, "6 >= 3x2", 0, 0, 0, 0},
        {-1, "-1 < 0", 0, 0, 0, 0},
        {nan, "nan is not an index", 0, 0, 0, 0},
        {1e10, "10000000000 >= 3x2", 0, 0, 0, 0},
        {-1e10, "-10000000000 < 0", 0, 0, 0, 0},
        {INFINITY, "inf >= 3x2", 0, 0, 0, 0},
    };
    auto query = Read<CommandMatrixQuery>(
        R"(<MatrixQuery Nr="3" Name="Pal" VarIndex="i" VarTargetPos="T" VarCntX="cx" VarCntY="cy" />)");
    query->nextSuccessor = 7;
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.index);
        // The index is stored as a number variable.
        memory.SetVariable(MemoryPosition("i", c.index, false), Programs::ContentNumber);
        // cx is preset to -5 so an error case can show that nothing was written.
        memory.SetVariableSingle("cx", -5, true);
        if (c.error != nullptr) {
            try {
                Run(*query);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), std::string(prefix) + c.error);
            }
            EXPECT_EQ(Number("cx"), -5);  // nothing written
            continue;
        }
        ASSERT_EQ(Run(*query), 7);
        // m[3] and m[7] of the pose hold the x and y translation the places are compared with.
        const RobotState t = memory.GetVariable("t").state;
        EXPECT_FLOAT_EQ(t.pose.m[3], c.x);
        EXPECT_FLOAT_EQ(t.pose.m[7], c.y);
        EXPECT_EQ(Number("cx"), c.ix);
        EXPECT_EQ(Number("cy"), c.iy);
        // The rotation is rebuilt from the place's A (15 degrees per column), so the
        // joints are solved for it; the cycle's state stays as it was.
        const float a = 15.0f * c.ix;
        EXPECT_FLOAT_EQ(t.A, a);
        // With the planar kinematic, joint 3 follows the turn A and joint 0 the x translation, so
        // these check that joints were solved for the place.
        EXPECT_NEAR(t.jointSet[3], a, 1e-3);
        EXPECT_NEAR(t.jointSet[0], c.x, 1e-3);
        // m[4] of a turn by a about z is sin(a), so the rotation matrix itself was rebuilt from A.
        EXPECT_NEAR(t.pose.m[4], std::sin(a * 3.14159265 / 180.0), 1e-5);
        EXPECT_FLOAT_EQ(cycle.pose.m[3], 0.0f);
        EXPECT_FLOAT_EQ(cycle.A, 0.0f);
    }
}

// For a single column, index 1 gives ix = 0 and iy = 1, so the place is (0, 100), taken straight
// from corner C.
TEST_F(PalletRun, QueryOfSingleColumnAndOfGridsWithoutPlaces) {
    Define(1, 2);
    auto query = Read<CommandMatrixQuery>(
        R"(<MatrixQuery Nr="3" Name="Pal" VarIndex="i" VarTargetPos="T" VarCntX="cx" VarCntY="cy" />)");
    memory.SetVariableSingle("i", 1, true);
    Run(*query);
    const RobotState t = memory.GetVariable("t").state;
    EXPECT_FLOAT_EQ(t.pose.m[3], 0.0f);
    EXPECT_FLOAT_EQ(t.pose.m[7], 100.0f);

    // A grid stored without places is refused, not divided by.
    memory.SetMatrixDefinition("pal", Programs::MatrixDefinition(0, 0), false);
    memory.SetVariableSingle("i", 0, true);
    try {
        Run(*query);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Command MatrixQuery : Index for matrix Pal is out of range: 0 >= 0x0");
    }
}

// The grid name is checked before the index variable: with an unknown grid the first error names
// the grid. Only once Pal exists does the missing index variable show.
TEST_F(PalletRun, QueryNeedsGridAndIndexVariable) {
    auto query = Read<CommandMatrixQuery>(
        R"(<MatrixQuery Nr="3" Name="Nope" VarIndex="Index" VarTargetPos="T" VarCntX="cx" VarCntY="cy" />)");
    try {
        Run(*query);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Command MatrixQuery: Matrix Nope is not defined");
    }
    Define(3, 2);
    query->name = "Pal";
    try {
        Run(*query);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Command MatrixQuery: Index variable Index is not defined");
    }
}

}  // namespace
