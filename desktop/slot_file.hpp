// Reads the bridged slot the way vellpaste opens one: never through a link,
// only a regular file, and without ever waiting on what is there instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app_error.hpp"
#include "slot_replace.hpp"

struct SlotContent {
    SlotIdentity identity;
    std::string bytes;
};

// A slot's file and its last change: the same version twice has the same
// content, and is not read again.
struct SlotVersion {
    SlotIdentity identity;
    off_t size = 0;
    long long changed_ns = 0;
    bool operator==(const SlotVersion&) const = default;
};
[[nodiscard]] SlotVersion slot_version(const std::string& slot_path);

// Nothing when the slot is missing or larger than the bridge carries; a
// slot that is a link or not a regular file is refused with one line.
[[nodiscard]] Result<std::optional<SlotContent>> read_slot(const std::string& slot_path);
// Whether the slot holds exactly `content`, compared piece by piece.
[[nodiscard]] Result<bool> slot_holds(const std::string& slot_path, std::string_view content);
// The same for content written into a draft of the slot's replacement.
[[nodiscard]] Result<bool> slot_holds(const std::string& slot_path, const SlotDraft& draft);
