#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

// What screen writes out for a run of DCS strings, as it behaves: an ESC
// inside a string is kept unless a backslash follows, which ends it.
// `longest` gets the longest string's content, the size screen bounds.
inline std::string screen_output(const std::string& wrapped, std::size_t& longest) {
    std::string out;
    std::size_t at = 0;
    longest = 0;
    while (at < wrapped.size()) {
        if (wrapped.compare(at, 2, "\x1bP") != 0) return "not a DCS string at " + std::to_string(at);
        at += 2;
        std::string piece;
        while (at < wrapped.size() && wrapped.compare(at, 2, "\x1b\\") != 0) piece += wrapped[at++];
        at += 2;
        longest = std::max(longest, piece.size());
        out += piece;
    }
    return out;
}
