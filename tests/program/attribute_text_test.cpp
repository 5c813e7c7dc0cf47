// Attribute values of program files: the five entities and character references decode
// exactly; whatever cannot be kept exactly is refused with the reason.

#include "program/AttributeText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each case pairs raw attribute text with its expected decoding, or with null and the exact
// refusal reason. Decimal and hex references reach beyond the BMP (U+1F600 becomes its four UTF-8
// bytes), and a twenty-digit reference is refused as naming no character.
TEST(AttributeText, DecodesExactlyOrRefusesWithTheReason) {
    const struct {
        const char* raw;
        const char* decoded;  // null: refused
        // The exact reason expected on refusal; it stays empty for decoding cases, whose reason is
        // never compared.
        const char* why;
    } cases[] = {
        {"plain text", "plain text", ""},
        {"", "", ""},
        {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'", ""},
        {"a&#65;&#x42;&#X43;", "aABC", ""},
        {"&#9;&#10;&#13;\t", "\t\n\r\t", ""},
        {"&#x263A;&#128512;", "\u263A\U0001F600", ""},
        {"(p.x &gt; 1) or din2 &x", nullptr, "a bare '&' (written as &amp; it stays an '&')"},
        {"&quot;A&quot; & B", nullptr, "a bare '&' (written as &amp; it stays an '&')"},
        {"end &", nullptr, "a bare '&' (written as &amp; it stays an '&')"},
        {"a &lt b", nullptr, "entity '&lt' without ';'"},
        {"&#65", nullptr, "entity '&#65' without ';'"},
        {"&nbsp;", nullptr, "unknown entity '&nbsp;'"},
        {"&;", nullptr, "unknown entity '&;'"},
        {"&#0;", nullptr, "character reference '&#0;' is NUL"},
        {"x&#x0;", nullptr, "character reference '&#x0;' is NUL"},
        {"x_y_z&#1;", nullptr, "character reference '&#1;' is control character U+0001"},
        {"&#27;", nullptr, "character reference '&#27;' is control character U+001B"},
        {"esc\x1b", nullptr, "control character U+001B"},
        {"&#xD800;", nullptr, "character reference '&#xD800;' names no character"},
        {"&#x110000;", nullptr, "character reference '&#x110000;' names no character"},
        {"&#99999999999999999999;", nullptr, "character reference '&#99999999999999999999;' names no character"},
        {"&#;", nullptr, "character reference '&#;' names no character"},
        {"&#x;", nullptr, "character reference '&#x;' names no character"},
        {"&#12a;", nullptr, "character reference '&#12a;' names no character"},
    };
    // SCOPED_TRACE tags every failed expectation with the raw text of its case, so one loop can
    // report many cases apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        std::string out;
        std::string why;
        // Decode reports success as a bool, filling out when it succeeds and why when it refuses.
        const bool ok = AttributeText::Decode(c.raw, out, why);
        EXPECT_EQ(ok, c.decoded != nullptr);
        // Only the output that matches the outcome is compared: out after success, why after
        // refusal.
        if (ok) {
            EXPECT_EQ(out, c.decoded);
        } else {
            EXPECT_EQ(why, c.why);
        }
    }
}

}  // namespace
