#include "osc52.hpp"

#include <algorithm>

#include "base64.hpp"

namespace {

constexpr std::string_view OSC_CLIPBOARD = "\x1b]52;c;";
constexpr std::string_view STRING_TERMINATOR = "\x1b\\";
constexpr std::string_view DCS = "\x1bP";

}  // namespace

std::string clipboard_sequence(std::string_view text) {
    std::string out(OSC_CLIPBOARD);
    out.reserve(OSC_CLIPBOARD.size() + base64_length(text.size()) + STRING_TERMINATOR.size());
    append_base64(out, text);
    out += STRING_TERMINATOR;
    return out;
}

std::string screen_wrapped(std::string_view sequence) {
    // The inner terminator would end the DCS string it stood in, so its
    // backslash goes alone into a last string of its own: screen keeps an
    // ESC that a string ends on, and writes the pieces out back to back.
    std::string_view body = sequence.substr(0, sequence.size() - 1);
    std::string out;
    const std::size_t pieces = (body.size() + SCREEN_STRING_MAX - 1) / SCREEN_STRING_MAX + 1;
    out.reserve(sequence.size() + pieces * (DCS.size() + STRING_TERMINATOR.size()));
    while (!body.empty()) {
        const std::size_t take = std::min(body.size(), SCREEN_STRING_MAX);
        out += DCS;
        out += body.substr(0, take);
        out += STRING_TERMINATOR;
        body.remove_prefix(take);
    }
    out += DCS;
    out += sequence.back();
    out += STRING_TERMINATOR;
    return out;
}
