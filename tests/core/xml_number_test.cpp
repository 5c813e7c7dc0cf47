// XmlNumber: only finite numbers are taken from configuration attributes, and numbers are
// written so that they read back as themselves.
#include "core/XmlNumber.h"

#include "core/LogSingleton.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using XmlNumber::Status;

// The element <E v="text"/>, or <E/> when text is null.
struct OneAttribute {
    // The element belongs to doc, so the pointer is valid only while this object lives; every test
    // names the attribute "v".
    explicit OneAttribute(const char* text) {
        element = doc.NewElement("E");
        if (text != nullptr) element->SetAttribute("v", text);
        doc.InsertEndChild(element);
    }
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* element = nullptr;
};

// Each case starts from 7 and is read three ways: as a double, as a float and through ReadFinite.
// Any status other than Finite must leave the 7 untouched, which is how the test checks that the
// value is kept.
TEST(XmlNumberQuery, TakesFiniteNumbersOnlyAndKeepsTheValueOtherwise) {
    struct Case {
        const char* text;  // nullptr: no attribute
        Status status;
        double read;  // the value afterwards, starting from 7
    };
    // 1e309 is above the largest double (about 1.8e308), so it reads as infinity and counts as
    // NotFinite, like the nan and inf spellings. An empty attribute is NotNumber; an absent one is
    // Missing.
    const Case cases[] = {
        {"12.5", Status::Finite, 12.5},  {"-3", Status::Finite, -3.0},      {"1e3", Status::Finite, 1000.0},
        {nullptr, Status::Missing, 7.0}, {"", Status::NotNumber, 7.0},      {"abc", Status::NotNumber, 7.0},
        {"nan", Status::NotFinite, 7.0}, {"NAN", Status::NotFinite, 7.0},   {"inf", Status::NotFinite, 7.0},
        {"-inf", Status::NotFinite, 7.0}, {"1e309", Status::NotFinite, 7.0}, {"-1e309", Status::NotFinite, 7.0},
        // Only the whole text is a number: tinyxml2 reads each of these as the number before the
        // first bad character (or as hex).
        {"19O", Status::NotNumber, 7.0}, {"1,5", Status::NotNumber, 7.0},   {"40abc", Status::NotNumber, 7.0},
        {"0x1A", Status::NotNumber, 7.0}, {"0,3125", Status::NotNumber, 7.0}, {"1 2", Status::NotNumber, 7.0},
        {"--1", Status::NotNumber, 7.0},  {"+", Status::NotNumber, 7.0},
        // Blanks around the number and a leading '+' are taken.
        {" 2.5 ", Status::Finite, 2.5},  {"+4", Status::Finite, 4.0},       {".5", Status::Finite, 0.5},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE is given a label for the null case instead of a null pointer.
        SCOPED_TRACE(c.text != nullptr ? c.text : "(missing)");
        OneAttribute e(c.text);
        double asDouble = 7.0;
        EXPECT_EQ(XmlNumber::Query(*e.element, "v", asDouble), c.status);
        EXPECT_DOUBLE_EQ(asDouble, c.read);
        float asFloat = 7.0f;
        EXPECT_EQ(XmlNumber::Query(*e.element, "v", asFloat), c.status);
        // The expected double is cast to float, so 12.5 or -3 are compared at float precision.
        EXPECT_FLOAT_EQ(asFloat, static_cast<float>(c.read));
        // ReadFinite only answers yes or no: true for the Finite rows and false for every other
        // status.
        EXPECT_EQ(XmlNumber::ReadFinite(*e.element, "v", asFloat), c.status == Status::Finite);
    }
}

// Whole-number attributes: a decimal integer within int, nothing else.
TEST(XmlNumberQuery, AWholeNumberIsADecimalIntegerWithinInt) {
    // The int reader has no NotFinite class: "nan" counts as NotNumber here. "4e1" is refused
    // although it equals 40, because it is not written as an integer.
    struct Case {
        const char* text;
        Status status;
        int read;  // starting from 7
    };
    // 99999999999 is above INT_MAX (2147483647), so it is NotNumber, while 2147483647 itself is
    // the largest value accepted.
    const Case cases[] = {
        {"42", Status::Finite, 42},         {"-1", Status::Finite, -1},          {" 10 ", Status::Finite, 10},
        {"+3", Status::Finite, 3},          {nullptr, Status::Missing, 7},       {"", Status::NotNumber, 7},
        {"4.5", Status::NotNumber, 7},      {"4e1", Status::NotNumber, 7},       {"1e30", Status::NotNumber, 7},
        {"0x1A", Status::NotNumber, 7},     {"19O", Status::NotNumber, 7},       {"nan", Status::NotNumber, 7},
        {"99999999999", Status::NotNumber, 7}, {"2147483647", Status::Finite, 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(missing)");
        OneAttribute e(c.text);
        int value = 7;
        EXPECT_EQ(XmlNumber::Query(*e.element, "v", value), c.status);
        EXPECT_EQ(value, c.read);
    }
}

// 1e39 fits a double but not a float: as a float it is inf.
TEST(XmlNumberQuery, AFloatOutOfRangeIsNotFinite) {
    // 1e39 is above FLT_MAX (about 3.4e38) but well within double range. The same text is
    // therefore NotFinite as a float, which keeps its 7, and Finite as a double.
    OneAttribute e("1e39");
    float asFloat = 7.0f;
    EXPECT_EQ(XmlNumber::Query(*e.element, "v", asFloat), Status::NotFinite);
    EXPECT_FLOAT_EQ(asFloat, 7.0f);
    double asDouble = 0.0;
    EXPECT_EQ(XmlNumber::Query(*e.element, "v", asDouble), Status::Finite);
}

// LogSingleton is process-wide, so the mode and the failure reason are reset before and after each
// test; otherwise a serious failure set here would carry over into later tests.
class FileNumbersTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
        LogSingleton::instance()->set_seriousFailReason("");
    }
    // Traced from the expected strings below: the first argument prefixes the log line, the second
    // follows "of", and the third becomes the serious-fail reason.
    const XmlNumber::FileNumbers numbers{"Reader", "test file", "99 Test file not valid"};
};

TEST_F(FileNumbersTest, AnUnusableValueMakesTheFileNotValid) {
    // One text per kind of refusal: NaN, an overflow to infinity, empty text and trailing junk.
    // Each gets the same "not a finite number" message.
    for (const char* text : {"nan", "1e309", "", "19O"}) {
        SCOPED_TRACE(text);
        // Each iteration leaves the mode at serious failure, so it is reset here; without this,
        // the mode check would pass even if Read set nothing.
        Reset();
        OneAttribute e(text);
        TestSupport::LogCapture capture;
        float value = 7.0f;
        EXPECT_FALSE(numbers.Read(e.element, "v", value));
        EXPECT_FLOAT_EQ(value, 7.0f);
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_SERIOUS_FAILURE);
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "99 Test file not valid");
        EXPECT_TRUE(capture.Contains(std::string("Reader: attribute \"v\" in line \"E\" of test file is not a finite "
                                                 "number: \"") + text + "\""))
            << capture.Joined();
    }
}

// For an int field a fraction gets its own message, "not a whole number", but sets the same mode
// and reason.
TEST_F(FileNumbersTest, AWholeNumberFieldRefusesAFraction) {
    OneAttribute e("4.5");
    TestSupport::LogCapture capture;
    int value = 7;
    EXPECT_FALSE(numbers.Read(e.element, "v", value));
    EXPECT_EQ(value, 7);
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_SERIOUS_FAILURE);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "99 Test file not valid");
    EXPECT_TRUE(capture.Contains("Reader: attribute \"v\" in line \"E\" of test file is not a whole number: \"4.5\""))
        << capture.Joined();
}

// A missing attribute and a null element both make Read return false. Unlike an unusable value,
// neither one changes the mode or the reason, and the earlier 2.5 is kept.
TEST_F(FileNumbersTest, AFiniteOrMissingValueLeavesTheModeAlone) {
    OneAttribute given("2.5");
    double value = 0.0;
    EXPECT_TRUE(numbers.Read(given.element, "v", value));
    EXPECT_DOUBLE_EQ(value, 2.5);
    OneAttribute missing(nullptr);
    EXPECT_FALSE(numbers.Read(missing.element, "v", value));
    EXPECT_FALSE(numbers.Read(nullptr, "v", value));
    EXPECT_DOUBLE_EQ(value, 2.5);
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_NORMAL);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "");
}

// The text read back (as tinyxml2 reads float and double attributes) is the same value,
// in plain decimals unless that runs long.
TEST(XmlNumberText, ShortestTextThatReadsBackExactly) {
    struct FloatCase {
        float value;
        const char* text;
    };
    // 16777217 needs 25 significant bits, so as a float it rounds to 16777216, and that is the
    // text written. 1e-7 stays in plain decimals, while the smallest subnormal (1e-45) and FLT_MAX
    // switch to exponent form.
    const FloatCase floats[] = {
        {323.456f, "323.456"}, {0.1f, "0.1"},        {250.0f, "250"},        {-0.004f, "-0.004"},
        {0.0003f, "0.0003"},   {1e-7f, "0.0000001"}, {16777217.0f, "16777216"}, {1e-45f, "1e-45"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"}, {-0.0f, "-0"},
    };
    for (const FloatCase& c : floats) {
        SCOPED_TRACE(c.text);
        const std::string text = XmlNumber::Text(c.value);
        EXPECT_EQ(text, c.text);
        OneAttribute attribute(text.c_str());
        float back = 1.0f;
        ASSERT_EQ(attribute.element->QueryFloatAttribute("v", &back), tinyxml2::XML_SUCCESS);
        EXPECT_EQ(back, c.value);
        // -0.0f == 0.0f is true, so only signbit shows that "-0" kept its sign.
        EXPECT_EQ(std::signbit(back), std::signbit(c.value));
    }
    // 5e-324 is the smallest positive subnormal double and 1.7976931348623157e308 the largest
    // double. For doubles only the round trip is checked here.
    for (const double v : {0.1, 1.0 / 3.0, 123456.789012345, 5e-324, 1.7976931348623157e308}) {
        SCOPED_TRACE(v);
        OneAttribute attribute(XmlNumber::Text(v).c_str());
        double back = 1.0;
        ASSERT_EQ(attribute.element->QueryDoubleAttribute("v", &back), tinyxml2::XML_SUCCESS);
        EXPECT_EQ(back, v);
    }
    // The double 0.1 is written as "0.1", not as its 17-digit expansion, so doubles also get the
    // shortest text.
    EXPECT_EQ(XmlNumber::Text(0.1), "0.1");
}

}  // namespace
