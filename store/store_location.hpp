// Where the caller's store directory is, after checking the runtime
// directory above it. Only reads; creates nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app_error.hpp"

inline constexpr const char PROC_STATUS_PATH[] = "/proc/self/status";
inline constexpr std::string_view UID_LINE_PREFIX = "Uid:";
inline constexpr std::string_view RUNTIME_BASE = "/run/user";
inline constexpr std::string_view STORE_DIR_NAME = "vellcopy";

[[nodiscard]] Result<std::uint32_t> read_real_uid();
// The real user id from the whole content of a status file.
[[nodiscard]] Result<std::uint32_t> uid_from_status(std::string_view content);
[[nodiscard]] Result<std::string> locate_store_dir();
