// Reads the bridged slot the way vellpaste opens one: never through a link,
// only a regular file.
#pragma once

#include <optional>
#include <string>

#include "app_error.hpp"
#include "unique_fd.hpp"

struct SlotContent {
    UniqueFd file;  // open at its start, for a tool to read on its own
    std::string bytes;
};

// Nothing when the slot is missing, a link, not a regular file, or larger
// than the bridge carries.
[[nodiscard]] Result<std::optional<SlotContent>> read_slot(const std::string& slot_path);
