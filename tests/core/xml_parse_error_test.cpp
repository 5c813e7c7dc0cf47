// XmlParseError: a configuration file that does not parse is reported with the parser's
// line and reason after the file's path.
#include "core/XmlParseError.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>

namespace {

// Every case must fail to parse. Describe gives tinyxml2's line and error name, plus its detail
// when there is one, and FileAndReason puts the path, a comma and a space before that. For a
// document that parsed, Describe is empty and FileAndReason is the bare path.
TEST(XmlParseError, NamesTheLineAndTheParsersReasonAfterThePath) {
    struct Case {
        const char* text;
        const char* described;
    };
    const Case cases[] = {
        {"<Robot>\n  <A x=\"1\" y=2/>\n</Robot>\n", "line 2: XML_ERROR_PARSING_ATTRIBUTE (XMLElement name=A)"},
        {"<Robot>\n  <A>\n  </B>\n</Robot>\n", "line 2: XML_ERROR_MISMATCHED_ELEMENT (XMLElement name=A)"},
        {"<Robot>\n  <A/>\n", "line 1: XML_ERROR_PARSING"},
        {"", "line 0: XML_ERROR_EMPTY_DOCUMENT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tinyxml2::XMLDocument doc;
        ASSERT_NE(doc.Parse(c.text), tinyxml2::XML_SUCCESS);
        EXPECT_EQ(XmlParseError::Describe(doc), c.described);
        EXPECT_EQ(XmlParseError::FileAndReason("/data/robot.xml", doc), std::string("/data/robot.xml, ") + c.described);
    }
    tinyxml2::XMLDocument good;
    ASSERT_EQ(good.Parse("<Robot/>"), tinyxml2::XML_SUCCESS);
    EXPECT_EQ(XmlParseError::Describe(good), "");
    EXPECT_EQ(XmlParseError::FileAndReason("/data/robot.xml", good), "/data/robot.xml");
}

}  // namespace
