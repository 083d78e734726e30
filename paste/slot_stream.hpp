// Copies an open slot file, from its start, to standard output, in the
// kernel where the kinds of descriptors allow it. A regular slot that ends
// before the size it reported is a failure, not a short success.
#pragma once

#include <cstddef>

#include "app_error.hpp"

inline constexpr std::size_t COPY_BUFFER_SIZE = 8192;

[[nodiscard]] Result<void> stream_slot(int source);
