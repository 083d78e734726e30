/*
 * Walks the text by decoded character, or by single byte where decoding fails, and escapes or
 * copies each stretch; newline and tab are escaped too.
 */
#include "visible_text.hpp"

#include "utf8.hpp"

namespace {

void append_hex(std::string& out, std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += "\\x";
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 15];
    }
}

}  // namespace

std::string visible_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto decoded = decode_utf8(bytes);
        const std::size_t length = decoded ? decoded->length : 1;
        // A C1 control is valid UTF-8 of two bytes, and both are shown: U+0085 becomes \xc2\x85.
        if (!decoded || (decoded->code_point >= 0x80 && decoded->code_point <= 0x9F)) {
            append_hex(out, bytes.substr(0, length));
        } else if (decoded->code_point < 0x20 || decoded->code_point == 0x7F) {
            out += '^';
            // Flipping one bit serves both cases: 0x1B becomes 0x5B, 0x7F becomes 0x3F.
            out += static_cast<char>(decoded->code_point ^ 0x40);
        } else {
            out.append(bytes.substr(0, length));
        }
        bytes.remove_prefix(length);
    }
    return out;
}
