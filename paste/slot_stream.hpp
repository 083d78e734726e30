// Copies an open slot file to standard output, in the kernel where the
// kinds of descriptors allow it.
#pragma once

#include <cstddef>

#include "app_error.hpp"

inline constexpr std::size_t COPY_BUFFER_SIZE = 8192;
inline constexpr const char WRITE_FAILED_TEXT[] = "Daten konnten nicht geschrieben werden";

[[nodiscard]] Result<void> stream_slot(int source);
