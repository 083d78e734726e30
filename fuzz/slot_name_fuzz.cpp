// The slot-name rules and the quoted form that messages show.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "slot_name.hpp"
#include "utf8.hpp"

namespace {

// Reverses the quoted form; nothing when it is malformed.
std::optional<std::string> unquote(std::string_view q) {
    // Without the size check a lone quote would pass as both front and back, and the subtraction
    // below would wrap.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (q[i] == '"') return std::nullopt;  // a bare quote inside
        if (q[i] != '\\') { out += q[i]; continue; }
        if (++i >= q.size()) return std::nullopt;
        switch (q[i]) {
            case '0': out += '\0'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'u': {
                const auto close = q.find('}', i);
                if (i + 1 >= q.size() || q[i + 1] != '{' || close == std::string_view::npos) return std::nullopt;
                const std::string hex(q.substr(i + 2, close - i - 2));
                // One to six lowercase digits keep std::stoul from throwing; uppercase digits
                // count as malformed.
                if (hex.empty() || hex.size() > 6 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
                    return std::nullopt;
                }
                append_utf8(out, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
                // Leaves i on the closing brace, which the loop's own step then passes.
                i = close;
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

// Text that does not decode as UTF-8 counts as a control too, so a false result also vouches for
// the encoding.
bool has_raw_control(std::string_view text) {
    while (!text.empty()) {
        const auto c = decode_utf8(text);
        if (!c) return true;
        if (c->code_point < 0x20 || (c->code_point >= 0x7F && c->code_point <= 0x9F)) return true;
        text.remove_prefix(c->length);
    }
    return false;
}

// States the rule a second time, apart from validate_slot_name, so the two can be compared. It
// sets no upper length, and bytes from 0x80 up fail.
bool allowed(std::string_view name) {
    if (name.empty()) return false;
    for (const unsigned char b : name) {
        if (!((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_')) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string quoted = quoted_name(text);
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
    if (has_raw_control(quoted)) std::abort();
    // Other input is left out: the quoted form must itself decode, so stray bytes cannot come back
    // unchanged.
    if (is_valid_utf8(text) && unquote(quoted) != std::string(text)) std::abort();

    const auto valid = validate_slot_name(text);
    // Fails on a difference either way, a good name refused or a bad one let through.
    if (static_cast<bool>(valid) != allowed(text)) std::abort();
    if (!valid) {
        if (valid.error().kind != ErrorKind::InvalidName) std::abort();
        // An empty name need not be quoted in its error.
        if (!text.empty() && valid.error().text.find(quoted) == std::string::npos) std::abort();
    }
    return 0;
}
