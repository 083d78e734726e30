// Stores bytes as a slot: a fresh, flushed temporary file renamed over it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "app_error.hpp"

inline constexpr int MAX_TEMP_ATTEMPTS = 8;
inline constexpr std::size_t TEMP_TOKEN_BYTES = 8;
inline constexpr mode_t SLOT_FILE_MODE = 0600;
// A held signal is looked at between two writes, and one write may take up
// to 2 GiB. Writes of this size let Ctrl-C take effect within milliseconds.
inline constexpr std::size_t TEMP_WRITE_CHUNK = std::size_t{16} << 20;

[[nodiscard]] Result<void> replace_slot(const std::string& store_dir, std::string_view slot_name,
                                        std::string_view content);
// 16 hex digits from /dev/urandom, or process id and clock when that fails.
[[nodiscard]] std::string new_temp_token();
