/*
 * Encodes three bytes at a time as four characters, then pads what is left over.
 */
#include "base64.hpp"

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Rounds up to whole groups: 3 bytes give 4 characters, 4 bytes give 8, none give 0.
std::size_t base64_length(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

void append_base64(std::string& out, std::string_view bytes) {
    out.reserve(out.size() + base64_length(bytes.size()));
    // Through unsigned char, as a negative char would smear its sign bits over the group.
    const auto byte = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += ALPHABET[group >> 18 & 63];
        out += ALPHABET[group >> 12 & 63];
        out += ALPHABET[group >> 6 & 63];
        out += ALPHABET[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return;
    // Missing bytes count as zero bits: "M" becomes "TQ==", "Ma" becomes "TWE=".
    const unsigned group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += ALPHABET[group >> 18 & 63];
    out += ALPHABET[group >> 12 & 63];
    out += rest == 2 ? ALPHABET[group >> 6 & 63] : '=';
    out += '=';
}
