// Makes sure the store directory is a real directory with mode 0700.
#pragma once

#include <sys/types.h>

#include <string>

#include "app_error.hpp"

inline constexpr mode_t STORE_DIR_CREATE_MODE = 0777;
inline constexpr mode_t STORE_DIR_MODE = 0700;

[[nodiscard]] Result<void> prepare_store_dir(const std::string& store_dir);
