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

// Which file a slot is (or that there is none), as its path names it now.
struct SlotIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const SlotIdentity&) const = default;
};
[[nodiscard]] SlotIdentity identify_slot(const std::string& slot_path);

// With `unless_replaced`, the slot stays as it is when it is no longer that
// file just before the rename: a newer copy has come in since. `superseded`
// tells whether that happened. `written`: which file the new slot is, so
// that a caller can tell its own replacement from a later one.
[[nodiscard]] Result<void> replace_slot(const std::string& store_dir, std::string_view slot_name,
                                        std::string_view content, const SlotIdentity* unless_replaced = nullptr,
                                        bool* superseded = nullptr, SlotIdentity* written = nullptr);
// 16 hex digits from /dev/urandom, or process id and clock when that fails.
[[nodiscard]] std::string new_temp_token();
