/*
 * Tests the camera link between the project file's Cameras element and the process-wide
 * Camera::CameraManager. Reading an element through the link builds cameras in the manager.
 * Writing gives the element back, the CLI state string reports the camera's pose, and
 * ProduceHVPLines publishes lines that a cursor on the manager then takes. AppLinks::Cameras is
 * checked as the variant with no settings and empty output.
 */
#include "control/application/CameraLinks.h"

#include "vision/CameraManager.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <string>

namespace {

// The link works on the process-wide camera manager; each test leaves it empty.
class CameraLinksTest : public ::testing::Test {
protected:
    // The manager is a singleton, so cameras read by one test would still be counted by the next
    // one unless they are cleared here.
    void TearDown() override { Camera::CameraManager::Instance().Clear(); }
    CameraManagerLink link;
};

TEST_F(CameraLinksTest, ProjectElementBuildsTheCamerasAndWritesThemBack) {
    const char* cameras =
        "<Cameras><HwCamera Type=\"Sim\" Name=\"Sim\" X=\"250\" Y=\"0\" Z=\"100\" A=\"0\" B=\"0\" C=\"180\" "
        "ImageEnabled=\"False\"/></Cameras>";
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(cameras), tinyxml2::XML_SUCCESS);
    // Settings() must return the link itself viewed as its CameraSettings base, so Read and Write
    // go to the same object.
    ASSERT_EQ(link.Settings(), static_cast<ProjectLinks::CameraSettings*>(&link));
    link.Settings()->Read(*doc.RootElement());
    EXPECT_EQ(Camera::CameraManager::Instance().Count(), 1u);
    EXPECT_EQ(link.GetCLIStateString(), "   Cam: CONNECTED Pos (250.0, 0.0, 100.0), Ori (0.0, 0.0, 180.0) Mod 1");

    tinyxml2::XMLDocument out;
    tinyxml2::XMLElement* written = link.Settings()->Write(out);
    ASSERT_NE(written, nullptr);
    out.InsertEndChild(written);
    // The second argument turns on compact printing, so the output has no added whitespace and can
    // be compared byte for byte with the input string.
    tinyxml2::XMLPrinter printer(nullptr, true);
    out.Print(&printer);
    EXPECT_STREQ(printer.CStr(), cameras);
}

TEST_F(CameraLinksTest, EachPassBuildsTheLinesThatClientsTake) {
    tinyxml2::XMLDocument doc;
    // Only A is given here; in the expected line below, the 270 comes back as -90.
    ASSERT_EQ(doc.Parse("<Cameras><HwCamera Type=\"Sim\" Name=\"Sim\" A=\"270\"/></Cameras>"), tinyxml2::XML_SUCCESS);
    link.Read(*doc.RootElement());
    Camera::CameraManager::HVPLineCursor cursor;
    // A new cursor finds nothing before the first production pass, so the line taken afterwards
    // must come from ProduceHVPLines.
    EXPECT_TRUE(Camera::CameraManager::Instance().TakeNewHVPLines(cursor).empty());
    link.ProduceHVPLines();
    const auto lines = Camera::CameraManager::Instance().TakeNewHVPLines(cursor);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0], "CAMINFO CameraResult Sim Sim CONNECTED 0 0 0 -90 0 0 1");
}

TEST(CameraLinksDefault, TheNoOpLinkKeepsTheElementAsRead) {
    // The default link has no settings object and an empty state string, and producing lines on it
    // must simply return.
    AppLinks::Cameras none;
    EXPECT_EQ(none.Settings(), nullptr);
    EXPECT_EQ(none.GetCLIStateString(), "");
    none.ProduceHVPLines();
}

}  // namespace
