// Finding, checking and opening one stored slot for reading, the same way
// for every program that reads slots.
#pragma once

#include <string>

#include "app_error.hpp"
#include "unique_fd.hpp"

struct OpenSlot {
    std::string path;
    UniqueFd fd;
};

// The name has passed the command line; a refused name, a slot that is a
// link, a missing slot and a failed open are each one complete message.
[[nodiscard]] Result<OpenSlot> open_named_slot(const std::string& name);
