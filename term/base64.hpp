// Base64 in the standard alphabet, with padding, no line breaks.
#pragma once

#include <string>
#include <string_view>

[[nodiscard]] std::size_t base64_length(std::size_t byte_count);
void append_base64(std::string& out, std::string_view bytes);
