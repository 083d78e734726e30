// The two character properties that decide how a name is quoted.
#pragma once

[[nodiscard]] bool is_printable(char32_t code_point);
[[nodiscard]] bool is_grapheme_extend(char32_t code_point);
// The Unicode version the property tables were generated from.
[[nodiscard]] const char* unicode_tables_version();
