/*
 * Checks how the user ID is read from the text of /proc/self/status. The content is passed in as a
 * string, so malformed files can be tried too; a refusal is a Message error whose whole text is
 * compared.
 */
#include <gtest/gtest.h>

#include <optional>

#include "store_location.hpp"

namespace {

const char MISSING[] = "Keine Uid-Zeile in /proc/self/status gefunden.";
const char FORMAT[] = "Unerwartetes Format der Uid-Zeile in /proc/self/status.";
const char INVALID[] =
    "Die aktuelle Benutzer-ID konnte nicht ermittelt werden (/proc/self/status nicht lesbar): "
    "stream did not contain valid UTF-8";

}  // namespace

// The first field after "Uid:" counts, and the fields behind it are not needed. Leading zeros and
// a single plus are accepted, and 4294967295 is the largest value 32 bits hold.
TEST(UidLine, ParsesTheRealUid) {
    struct Case {
        std::string content;
        std::uint32_t uid;
    };
    // Some literals are split because a hex escape takes every hex digit that follows: "\x80"
    // directly before "42" would be read as a single escape.
    const Case cases[] = {
        {"Name:\tx\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\n", 1000},
        {"Uid:\t0001000\t0\t0\t0\n", 1000},
        {"Uid:\t+1000\n", 1000},
        {"Uid:\t4294967295\n", 4294967295u},
        {"Uid:0", 0},
        {"Uid:\xE3\x80\x80" "42\xC2\xA0" "7", 42},  // ideographic and no-break spaces split fields
        {"Uid:\t7\r\n", 7},
        {"uid:\t5\n Uid:\t6\nUid:\t8\n", 8},        // wrong case and a leading blank do not count
    };
    for (const Case& c : cases) {
        const auto uid = uid_from_status(c.content);
        ASSERT_TRUE(uid) << testing::PrintToString(c.content) << ": " << uid.error().text;
        EXPECT_EQ(*uid, c.uid);
    }
}

// No Uid line at all and a line without a usable number give different texts. 4294967296 is one
// past 32 bits and is refused, not wrapped to 0; -1 likewise does not become the largest ID.
TEST(UidLine, RefusalsAndTheirTexts) {
    struct Case {
        std::string content;
        const char* text;
    };
    // In the last case the Uid line is fine and the bad byte comes after it, so finding a valid ID
    // first does not rescue the content.
    const Case cases[] = {
        {"", MISSING},
        {"Name:\tx\nGid:\t0\n", MISSING},
        {"uid:\t5\n Uid:\t6\n", MISSING},
        {"Uid:\t4294967296\n", FORMAT},
        {"Uid:\t-1\n", FORMAT},
        {"Uid:\t+\n", FORMAT},
        {"Uid:\t++1\n", FORMAT},
        {"Uid:\t12a\n", FORMAT},
        {"Uid:   \n", FORMAT},
        {"Uid:\n", FORMAT},
        {"Uid:\t99999999999999999999999\n", FORMAT},
        {"Uid:\tx\nUid:\t1000\n", FORMAT},           // the first line decides
        {"Uid:\t1000\nName:\t\xFF\n", INVALID},        // invalid anywhere in the file
    };
    for (const Case& c : cases) {
        const auto uid = uid_from_status(c.content);
        ASSERT_FALSE(uid) << testing::PrintToString(c.content);
        EXPECT_EQ(uid.error().kind, ErrorKind::Message);
        EXPECT_EQ(error_text(uid.error()), c.text) << testing::PrintToString(c.content);
    }
}
