// CONFIG over TCP: the PLC interface numbers and switches, and the PLC triggers.

#include "config_test_support.h"

#include "control/port/PLCInterfaceTrigger.h"

namespace ConfigTest {
namespace {

using Trigger = PLCTrigger::PLCInterfaceTrigger;

// Each SetPLCInterface replaces all sixteen numbers, and GetPLCInterface returns them in the order
// they were sent.
TEST_F(ConfigServerTest, PlcInterfaceNumbersInWireOrderMissingAndImpossibleOnesUnused) {
    Send("SetPLCInterface 5 6");
    // Numbers that were not sent read back as -1.
    EXPECT_EQ(Get("GetPLCInterface"), "CONFIG PLCInterface 5 6 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1");
    // The first number goes to EnableNumber and the second to RequestReferenceNumber in the
    // project file.
    EXPECT_EQ(ProjectAttribute("PLCInterfaceIn", "EnableNumber"), "5");
    EXPECT_EQ(ProjectAttribute("PLCInterfaceIn", "RequestReferenceNumber"), "6");
    // NoFaultNumber was 10 in the project file; it now reads -1, so the message also cleared the
    // slots it did not name.
    EXPECT_EQ(ProjectAttribute("PLCInterfaceOut", "NoFaultNumber"), "-1");

    // Sixteen numbers, two of them outside the channels.
    Send("SetPLCInterface 1 2 3 4 5 6 7 8 9 10 11 12 13 64 -2 63");
    // The test expects 64 and -2 to come back as -1 while 63 stays as sent.
    EXPECT_EQ(Get("GetPLCInterface"), "CONFIG PLCInterface 1 2 3 4 5 6 7 8 9 10 11 12 13 -1 -1 63");
    // Slot four saves as NoFaultNumber, slot sixteen as MissionRunningNumber and slot thirteen as
    // AddLinearNumber.
    EXPECT_EQ(ProjectAttribute("PLCInterfaceOut", "NoFaultNumber"), "4");
    EXPECT_EQ(ProjectAttribute("PLCInterfaceOut", "MissionRunningNumber"), "63");
    EXPECT_EQ(ProjectAttribute("PLCInterfaceIn", "AddLinearNumber"), "13");

    // Each tuple holds a message, the flags expected in the reply, and the Active and AutoConnect
    // values expected in the file. Only "True" reads as true, so lowercase "true" gives False, and
    // a missing second word gives False too.
    for (const auto& [body, reply, active, autoConnect] :
         {std::tuple{"SetPLCInterfaceEnabled true True", "False True", "false", "true"},
          std::tuple{"SetPLCInterfaceEnabled True", "True False", "true", "false"}}) {
        Send(body);
        EXPECT_EQ(Get("GetPLCInterfaceEnabled"), std::string("CONFIG PLCInterfaceEnabled ") + reply);
        EXPECT_EQ(ProjectAttribute("PLCInterface", "Active"), active);
        EXPECT_EQ(ProjectAttribute("PLCInterface", "AutoConnect"), autoConnect);
    }
}

TEST_F(ConfigServerTest, TriggersAreAddedListedClearedAndSaved) {
    // With no triggers the reply is a single line with index 0 and count 0.
    EXPECT_EQ(Get("GetPLCTriggers"), "CONFIG PLCTrigger 0 0");
    // Keywords in any case are accepted; the reply uses canonical spelling and turns the backslash
    // into a slash.
    Send("AddPLCTrigger TRUE DIN 4 PROGRAM Programs\\pick.xml");
    Send("AddPLCTrigger false gsig 12 mission none");
    EXPECT_EQ(Send("GetPLCTriggers"), (std::vector<std::string>{"CONFIG PLCTrigger 0 2 True DIn 4 Program Programs/pick.xml",
                                                                  "CONFIG PLCTrigger 1 2 False GSig 12 Mission none"}));
    tinyxml2::XMLDocument doc;
    // The returned element pointers live in doc, so doc must outlive them.
    const auto saved = ProjectElements(doc, "PLCTrigger");
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_STREQ(saved[0]->Attribute("DIn"), "4");
    EXPECT_STREQ(saved[0]->Attribute("Active"), "True");
    EXPECT_STREQ(saved[1]->Attribute("GSig"), "12");
    EXPECT_STREQ(saved[1]->Attribute("Type"), "Mission");

    // A file that climbs out of the programs folder adds nothing.
    for (const char* body : {"AddPLCTrigger true din 5 program ../x.xml", "AddPLCTrigger true din 5 program a/Programs/../../x"}) {
        TestSupport::LogCapture capture;
        const Files before = Snapshot();
        Send(body);
        // Each rejected path is logged as an incomplete message, leaves the trigger count at two
        // and leaves both files byte-identical.
        EXPECT_TRUE(capture.Contains("HVP-Server: Received incomplete AddPLCTrigger message")) << body;
        EXPECT_EQ(robot->Core().Triggers().Get().size(), 2u) << body;
        EXPECT_TRUE(Snapshot() == before) << body;
    }

    // Cleared triggers stay cleared in the project file.
    Send("ClearPLCTriggers");
    EXPECT_EQ(Get("GetPLCTriggers"), "CONFIG PLCTrigger 0 0");
    tinyxml2::XMLDocument after;
    EXPECT_TRUE(ProjectElements(after, "PLCTrigger").empty());
}

TEST_F(ConfigServerTest, TriggerWithABlankInItsFileLeavesAGapInTheList) {
    // These triggers are added directly to the core, without going through message parsing.
    robot->Core().Triggers().Add(Trigger(true, Trigger::DIn, 1, Trigger::Program, "a.xml"));
    robot->Core().Triggers().Add(Trigger(true, Trigger::DIn, 2, Trigger::Program, "b c.xml"));
    robot->Core().Triggers().Add(Trigger(true, Trigger::GSig, 3, Trigger::Mission, "m.xml"));
    // The trigger whose file has a blank is left out of the reply, but the other indices and the
    // count of 3 still include it, which leaves a gap at index 1.
    EXPECT_EQ(Send("GetPLCTriggers"), (std::vector<std::string>{"CONFIG PLCTrigger 0 3 True DIn 1 Program a.xml",
                                                                  "CONFIG PLCTrigger 2 3 True GSig 3 Mission m.xml"}));
}

}  // namespace
}  // namespace ConfigTest
