/*
 * Checks a slot name against a small ASCII alphabet and builds the quoted form in which a refused
 * name appears in messages. The check goes byte by byte, while the quoting decodes code points and
 * writes each one plainly or escaped. Control characters and line breaks in a refused name thus
 * reach the message only as escapes.
 */
#include "slot_name.hpp"

#include "unicode_props.hpp"
#include "utf8.hpp"

namespace {

// Bytes of a multi-byte UTF-8 character are 0x80 or above and fail here, as does '/', which keeps
// a name to one path component.
bool allowed_in_name(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '_';
}

void append_escape(std::string& out, char32_t cp) {
    static constexpr char digits[] = "0123456789abcdef";
    char hex[8];
    int count = 0;
    do {
        hex[count++] = digits[cp & 0xF];
        cp >>= 4;
    } while (cp != 0);
    out += "\\u{";
    while (count > 0) out += hex[--count];
    out += '}';
}

void append_quoted_char(std::string& out, char32_t cp) {
    switch (cp) {
        case U'\0': out += "\\0"; return;
        case U'\t': out += "\\t"; return;
        case U'\n': out += "\\n"; return;
        case U'\r': out += "\\r"; return;
        case U'\\': out += "\\\\"; return;
        case U'"': out += "\\\""; return;
        default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
        out += static_cast<char>(cp);
    } else if (is_grapheme_extend(cp) || !is_printable(cp)) {
        append_escape(out, cp);
    } else {
        append_utf8(out, cp);
    }
}

}  // namespace

Result<void> validate_slot_name(std::string_view name) {
    if (name.empty()) return fail(AppError::invalid_name("Der Ablagename darf nicht leer sein."));
    // Both would fail the byte check too; this only gives a more exact message.
    if (name == "." || name == "..") {
        return fail(AppError::invalid_name("Ungültiger Ablagename " + quoted_name(name) +
                                           ": `.` und `..` sind nicht erlaubt."));
    }
    for (const char byte : name) {
        if (!allowed_in_name(static_cast<unsigned char>(byte))) {
            return fail(AppError::invalid_name(
                "Ungültiger Ablagename " + quoted_name(name) +
                ": erlaubt sind nur ASCII-Buchstaben, Ziffern, Bindestrich und Unterstrich "
                "(. / .. und Pfadangaben sind nicht erlaubt)."));
        }
    }
    return {};
}

std::string quoted_name(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        // Names reach this point already checked as UTF-8; a stray invalid
        // byte still must not slip into a message raw.
        const auto decoded = decode_utf8(text);
        append_quoted_char(out, decoded ? decoded->code_point : U'\uFFFD');
        text.remove_prefix(decoded ? decoded->length : 1);
    }
    out += '"';
    return out;
}
