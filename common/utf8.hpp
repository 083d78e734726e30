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
// The text with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t code_point);
