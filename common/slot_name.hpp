// The slot-name rules, and the quoted form that name messages show.
#pragma once

#include <string>
#include <string_view>

#include "app_error.hpp"

inline constexpr std::string_view DEFAULT_SLOT_NAME = "default";

[[nodiscard]] Result<void> validate_slot_name(std::string_view name);
[[nodiscard]] std::string quoted_name(std::string_view text);
