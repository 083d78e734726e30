#include <gtest/gtest.h>

#include "utf8.hpp"

TEST(Utf8, ValidationFollowsTheStandardDefinition) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"gr\xC3\xBC\xC3\x9F", true},              // grüß
        {"\xE2\x82\xAC", true},                    // U+20AC
        {"\xF4\x8F\xBF\xBF", true},                // U+10FFFF
        {std::string("a\0b", 3), true},
        {"\xFF", false},
        {"\xC0\xAF", false},                       // overlong slash
        {"\xE0\x80\xAF", false},                   // overlong, three bytes
        {"\xED\xA0\x80", false},                   // surrogate U+D800
        {"\xF4\x90\x80\x80", false},               // above U+10FFFF
        {"\xC3", false},                           // truncated
        {"\xE2\x82", false},
        {"\x80", false},                           // lone continuation
        {"\xC3\x28", false},                       // bad continuation
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// The check goes through ASCII in blocks: a sequence is judged the same
// wherever it falls, before, across or after a block's end, and at the
// very end of the text.
TEST(Utf8, ValidationIsTheSameAtEveryOffset) {
    struct Case {
        std::string sequence;
        bool valid;
    };
    const Case cases[] = {
        {"\xC3\xBC", true},        {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true}, {"\xFF", false},
        {"\xE2\x82", false},       {"\xED\xA0\x80", false}, {"\xC0\xAF", false},         {"\x80", false},
    };
    for (const Case& c : cases) {
        for (std::size_t before = 0; before <= 100; ++before) {
            for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{40}}) {
                const std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'b');
                EXPECT_EQ(is_valid_utf8(text), c.valid) << testing::PrintToString(c.sequence) << " after " << before;
            }
        }
    }
}

TEST(Utf8, LossyFormReplacesEachInvalidByte) {
    EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(to_valid_utf8("\xC3\xBC"), "\xC3\xBC");
}

TEST(Utf8, EncodeRoundTripsEveryLength) {
    for (const char32_t cp : {U'\x41', U'\xFC', U'\x20AC', U'\x1F600', U'\x10FFFF'}) {
        std::string out;
        append_utf8(out, cp);
        const auto decoded = decode_utf8(out);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->code_point, cp);
        EXPECT_EQ(decoded->length, out.size());
    }
}

// A text read piece by piece: a character cut between two pieces is judged
// as a whole, and one left unfinished by the last piece is invalid.
TEST(Utf8, ACharacterCutBetweenPiecesIsJudgedWhole) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"ab\xC3\xBC" "cd", true},
        {"\xF0\x9F\x98\x80\xE2\x82\xAC", true},
        {"a\xED\xA0\x80", false},  // a surrogate, whichever the cut
        {"a\xE0\x80\x80", false},  // overlong
        {"a\xE2\x82", false},       // unfinished at the end
        {"a\xE2" "b\x82", false},
    };
    for (const Case& c : cases) {
        for (std::size_t first = 0; first <= c.text.size(); ++first) {
            for (std::size_t second = first; second <= c.text.size(); ++second) {
                Utf8Check check;
                check.feed(std::string_view(c.text).substr(0, first));
                check.feed(std::string_view(c.text).substr(first, second - first));
                check.feed(std::string_view(c.text).substr(second));
                EXPECT_EQ(check.valid(), c.valid) << testing::PrintToString(c.text) << " cut at " << first << ", " << second;
            }
        }
    }
}
