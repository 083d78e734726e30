/*
 * Checks the base64 encoder, the OSC 52 sequence built around its output, and the wrapping of that
 * sequence for screen, whose reading screen_output() imitates.
 */
#include <gtest/gtest.h>

#include "base64.hpp"
#include "osc52.hpp"
#include "../support/screen_strings.hpp"

// Up to three bytes become four characters, padded with '='. The zero bytes need their length
// given, as a literal alone would end at the first.
TEST(Base64, StandardVectorsAndEveryByte) {
    struct Case {
        std::string bytes;
        std::string encoded;
    };
    const Case cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFD", "//79"}, {std::string("\0\0", 2), "AAA="},
    };
    for (const Case& c : cases) {
        std::string out;
        append_base64(out, c.bytes);
        EXPECT_EQ(out, c.encoded) << testing::PrintToString(c.bytes);
        EXPECT_EQ(base64_length(c.bytes.size()), c.encoded.size());
    }
}

// Tests the limit from both sides: one byte more has to go over.
TEST(Osc52, LargestTextKeepsTheSequenceWithin100000Bytes) {
    EXPECT_LE(clipboard_sequence(std::string(MAX_TERMINAL_TEXT, 'x')).size(), 100000u);
    EXPECT_GT(clipboard_sequence(std::string(MAX_TERMINAL_TEXT + 1, 'x')).size(), 100000u);
    EXPECT_EQ(clipboard_sequence("hi\n"), "\x1b]52;c;aGkK\x1b\\");
}

// The sequences are 13, 769, 773 and 6677 bytes long. Each ends in ESC and backslash, which would
// close a DCS string early, so they join correctly only if that pair is split between two strings.
TEST(Osc52, ScreenStringsJoinToTheSequenceWithinScreensBound) {
    for (const std::size_t length : {std::size_t{1}, std::size_t{570}, std::size_t{571}, std::size_t{5000}}) {
        const std::string sequence = clipboard_sequence(std::string(length, 'y'));
        std::size_t longest = 0;
        EXPECT_EQ(screen_output(screen_wrapped(sequence), longest), sequence) << length;
        EXPECT_LE(longest, SCREEN_STRING_MAX) << length;
    }
}
