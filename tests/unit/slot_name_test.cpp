/*
 * Checks which slot names are accepted, the exact text of each refusal, and the quoting that makes
 * any name fit to print. Refusals carry the quoted name, so the two parts meet in the error texts;
 * the quoting in turn rests on Unicode tables whose version is pinned at the end.
 */
#include <gtest/gtest.h>

#include <vector>

#include "slot_name.hpp"
#include "unicode_props.hpp"

namespace {

// Follows the quoted name in every refusal except those for an empty name, "." and "..".
const std::string CHARS_TEXT =
    ": erlaubt sind nur ASCII-Buchstaben, Ziffern, Bindestrich und Unterstrich "
    "(. / .. und Pfadangaben sind nicht erlaubt).";

}  // namespace

// A leading dash is no obstacle, and 5000 characters are not too many.
TEST(SlotName, ValidNames) {
    for (const std::string& name : std::vector<std::string>{"default", "a", "Z9", "-h", "--help", "a_b-c", std::string(5000, 'x')}) {
        EXPECT_TRUE(validate_slot_name(name)) << name;
    }
}

// Only "." and ".." get the text about dots; "..." already falls under the rule for characters.
// "grün" is refused although its quoted form shows it unchanged: printable does not mean allowed.
TEST(SlotName, RejectedNamesAndTheirTexts) {
    struct Case {
        std::string name;
        std::string text;
    };
    const Case cases[] = {
        {"", "Der Ablagename darf nicht leer sein."},
        {".", "Ungültiger Ablagename \".\": `.` und `..` sind nicht erlaubt."},
        {"..", "Ungültiger Ablagename \"..\": `.` und `..` sind nicht erlaubt."},
        {"...", "Ungültiger Ablagename \"...\"" + CHARS_TEXT},
        {"a/b", "Ungültiger Ablagename \"a/b\"" + CHARS_TEXT},
        {"../x", "Ungültiger Ablagename \"../x\"" + CHARS_TEXT},
        {"a b", "Ungültiger Ablagename \"a b\"" + CHARS_TEXT},
        {"gr\xC3\xBCn", "Ungültiger Ablagename \"gr\xC3\xBCn\"" + CHARS_TEXT},
        {"x.tmp", "Ungültiger Ablagename \"x.tmp\"" + CHARS_TEXT},
    };
    for (const Case& c : cases) {
        const auto result = validate_slot_name(c.name);
        // Ends the test here, since a result that holds a value has no error to read below.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, ErrorKind::InvalidName);
        EXPECT_EQ(result.error().text, c.text);
    }
}

TEST(QuotedName, EscapesControlsAndMarksKeepsPrintableText) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"a\tb", "\"a\\tb\""},
        {std::string("\0\n\r", 3), "\"\\0\\n\\r\""},
        {"back\\slash \"q\" 'single'", "\"back\\\\slash \\\"q\\\" 'single'\""},
        {"\x1B", "\"\\u{1b}\""},
        {"\x7F", "\"\\u{7f}\""},
        {"\xC2\x85", "\"\\u{85}\""},                     // NEL, Cc
        {"\xC3\xA4\xE2\x82\xAC", "\"\xC3\xA4\xE2\x82\xAC\""},  // ä€ unchanged
        {"e\xCC\x81", "\"e\\u{301}\""},                  // combining acute: Grapheme_Extend
        {"\xE2\x80\x8B", "\"\\u{200b}\""},               // zero width space, Cf
        {"\xC2\xA0", "\"\\u{a0}\""},                     // no-break space, Zs
        {"\xE2\x80\xA8", "\"\\u{2028}\""},               // line separator, Zl
        {"\xEE\x80\x80", "\"\\u{e000}\""},               // private use, Co
        {"\xF0\xB0\x80\x80", "\"\xF0\xB0\x80\x80\""},    // CJK Ext. G, assigned in 15.0
        {"\xF3\xA0\x80\x81", "\"\\u{e0001}\""},          // language tag, Cf
        {"\xF4\x8F\xBF\xBF", "\"\\u{10ffff}\""},         // noncharacter, Cn
        {"\xFF", "\"\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quoted_name(c.text), c.quoted) << testing::PrintToString(c.text);
}

// Which code points are assigned, and so whether they are shown or escaped, depends on the Unicode
// version: with other tables the quotes expected above may change.
TEST(QuotedName, TablesNameTheirVersion) { EXPECT_STREQ(unicode_tables_version(), "15.0.0"); }
