/*
 * Decodes, checks, repairs and encodes UTF-8. decode_utf8 decides whether a complete multi-byte
 * character is valid, for the streaming check and for to_valid_utf8 alike. is_valid_utf8 is a
 * Utf8Check fed a single piece. Between feeds the check keeps the bytes of a cut character, so
 * pieces must come in text order, and once it has found an error it ignores further input.
 */
#include "utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

std::optional<DecodedChar> decode_utf8(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return DecodedChar{lead, 1};

    std::size_t length;
    char32_t code_point;
    char32_t minimum;
    // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so they are
    // refused as lead bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code_point = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code_point = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code_point = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // A cut character gets the same answer as an invalid one here, so feed sorts out the cut ones
    // before it calls.
    if (bytes.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code_point = (code_point << 6) | (byte(i) & 0x3F);
    }
    // The lead byte alone does not settle the range: E0 80 80 gives 0, below 0x800, and F4 90 80
    // 80 gives 0x110000.
    if (code_point < minimum || code_point > 0x10FFFF) return std::nullopt;
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return std::nullopt;
    return DecodedChar{code_point, length};
}

namespace {

// The length a lead byte announces; 0 for a byte no character begins with.
std::size_t announced_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether every byte can continue a character: what may follow a lead byte
// that a piece's end cut off from the rest.
bool all_continuations(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; });
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    Utf8Check check;
    check.feed(bytes);
    return check.valid();
}

void Utf8Check::feed(std::string_view piece) {
    if (!valid_) return;
    if (carried_ > 0) {
        // The cut character first, completed from this piece.
        const std::size_t length = announced_length(static_cast<unsigned char>(carry_[0]));
        // At least 1, because bytes are carried only while fewer than their lead byte announces.
        const std::size_t wanted = length - carried_;
        char whole[4];
        std::memcpy(whole, carry_, carried_);
        const std::size_t taken = std::min(wanted, piece.size());
        std::memcpy(whole + carried_, piece.data(), taken);
        // Still unfinished, as with very short or empty pieces; the total stays below length, so
        // carry_ never needs more than three bytes.
        if (taken < wanted) {
            if (!all_continuations(piece)) {
                valid_ = false;
                return;
            }
            std::memcpy(carry_ + carried_, piece.data(), taken);
            carried_ += taken;
            return;
        }
        if (!decode_utf8(std::string_view(whole, length))) {
            valid_ = false;
            return;
        }
        carried_ = 0;
        piece.remove_prefix(wanted);
    }
    // Most text is ASCII, or long runs of it: those go 32 bytes at a time,
    // tested for a high bit in four words at once, and only the rest is
    // decoded character by character.
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
    constexpr std::size_t BLOCK = 4 * sizeof(std::uint64_t);
    const char* at = piece.data();
    const char* const end = at + piece.size();
    while (at != end) {
        while (static_cast<std::size_t>(end - at) >= BLOCK) {
            std::uint64_t words[4];
            std::memcpy(words, at, BLOCK);
            // The character loop takes over for one character, then blocks are tried again from
            // wherever that ends.
            if (((words[0] | words[1] | words[2] | words[3]) & HIGH_BITS) != 0) break;
            at += BLOCK;
        }
        if (at == end) break;
        if (static_cast<unsigned char>(*at) < 0x80) {
            ++at;
            continue;
        }
        const auto left = static_cast<std::size_t>(end - at);
        const std::size_t length = announced_length(static_cast<unsigned char>(*at));
        // A byte that cannot lead announces 0, so it is never taken for a cut character and
        // decode_utf8 refuses it below.
        if (length > left) {
            // Cut at the piece's end: kept until the next piece decides,
            // unless what is there already cannot begin a character.
            if (!all_continuations(std::string_view(at + 1, left - 1))) {
                valid_ = false;
                return;
            }
            // Only the form of the following bytes has been tested: E0 80 is carried, and refused
            // once its third byte arrives.
            std::memcpy(carry_, at, left);
            carried_ = left;
            return;
        }
        const auto decoded = decode_utf8(std::string_view(at, left));
        if (!decoded) {
            valid_ = false;
            return;
        }
        at += decoded->length;
    }
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto decoded = decode_utf8(bytes);
        if (decoded) {
            out.append(bytes.substr(0, decoded->length));
            bytes.remove_prefix(decoded->length);
        } else {
            append_utf8(out, U'\uFFFD');
            // Skipping a single byte lets decoding resume at the next possible lead byte; a cut E2
            // 82 therefore becomes two U+FFFD. Each takes three bytes, so out may outgrow its
            // reservation.
            bytes.remove_prefix(1);
        }
    }
    return out;
}

// The caller must pass a valid code point, since nothing here checks it: a surrogate would become
// three bytes that decode_utf8 refuses. U+FFFD comes out as EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}
