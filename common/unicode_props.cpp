/*
 * Answers both property questions by binary search over range tables from the included .inc file,
 * which need CodePointRange declared before them.
 */
#include "unicode_props.hpp"

#include <algorithm>
#include <iterator>

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], char32_t cp) {
    // Needs ranges sorted and disjoint: only the one before the first that starts past cp can hold
    // cp.
    const auto after = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                                        [](char32_t value, const CodePointRange& r) { return value < r.first; });
    return after != std::begin(ranges) && cp <= std::prev(after)->last;
}

}  // namespace

bool is_printable(char32_t cp) { return in_ranges(PRINTABLE_RANGES, cp); }
bool is_grapheme_extend(char32_t cp) { return in_ranges(GRAPHEME_EXTEND_RANGES, cp); }
const char* unicode_tables_version() { return UNICODE_TABLES_VERSION; }
