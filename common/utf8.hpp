// UTF-8 decoding by the standard definition: no overlong forms, no
// surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct DecodedChar {
    char32_t code_point;
    std::size_t length;  // bytes taken from the input
};

// The character at the start of bytes, or nothing when it is not valid UTF-8.
[[nodiscard]] std::optional<DecodedChar> decode_utf8(std::string_view bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The same check over a text that comes in pieces: a character may be cut
// anywhere between two of them.
class Utf8Check {
public:
    void feed(std::string_view piece);
    // After the last piece: no character was invalid or left unfinished.
    [[nodiscard]] bool valid() const { return valid_ && carried_ == 0; }
    // Nothing invalid yet, whatever comes next.
    [[nodiscard]] bool valid_so_far() const { return valid_; }

private:
    // The start of a character that the piece before ended in.
    char carry_[3] = {};
    std::size_t carried_ = 0;
    bool valid_ = true;
};
// The text with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t code_point);
