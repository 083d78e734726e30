// UTF-8 validation against an independent byte-range check, whole and in
// pieces.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utf8.hpp"

namespace {

// The well-formed byte sequences, straight from the table of the standard.
bool reference_valid(const std::uint8_t* s, std::size_t n) {
    std::size_t i = 0;
    // The bounds test comes first, so a sequence cut off by the end of the input is rejected
    // instead of read past the array.
    const auto in = [&](std::size_t k, int lo, int hi) { return i + k < n && s[i + k] >= lo && s[i + k] <= hi; };
    while (i < n) {
        const int b = s[i];
        if (b <= 0x7F) { i += 1; continue; }
        if (b >= 0xC2 && b <= 0xDF && in(1, 0x80, 0xBF)) { i += 2; continue; }
        // The raised lower bound bars overlong forms: E0 80 80 would spell U+0000 in three bytes.
        if (b == 0xE0 && in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF)) { i += 3; continue; }
        if (((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF)) { i += 3; continue; }
        // Stopping at 9F keeps out the surrogates, since ED A0 80 would be U+D800.
        if (b == 0xED && in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF)) { i += 3; continue; }
        if (b == 0xF0 && in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) { i += 4; continue; }
        if (b >= 0xF1 && b <= 0xF3 && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) { i += 4; continue; }
        // F4 8F BF BF is U+10FFFF, the last code point.
        if (b == 0xF4 && in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) { i += 4; continue; }
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool valid = is_valid_utf8(bytes);
    if (valid != reference_valid(data, size)) std::abort();
    const std::string repaired = to_valid_utf8(bytes);
    if (!is_valid_utf8(repaired)) std::abort();
    // Repair must leave valid input byte for byte as it was and must change anything else.
    if (valid != (repaired == bytes)) std::abort();
    // Cut into pieces anywhere, the text is judged the same.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, size / 2 + 1}) {
        Utf8Check pieces;
        // The last step cuts the input into at most two pieces: size 5 gives 3 and 2 bytes. Empty
        // input feeds nothing, so a fresh check must already count as valid.
        for (std::size_t at = 0; at < size; at += step) pieces.feed(bytes.substr(at, step));
        if (pieces.valid() != valid) std::abort();
    }
    return 0;
}
