// Finding, checking and opening one stored slot for reading, the same way
// for every program that reads slots.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "app_error.hpp"
#include "unique_fd.hpp"

struct OpenSlot {
    std::string path;
    UniqueFd fd;
};

// vellpaste streams whatever the slot is, a named pipe until its writer
// closes it. A reader that takes the slot's text at once takes only a
// regular file: the open of a pipe would wait for a writer for good.
enum class SlotFiles { Any, RegularOnly };

// The name has passed the command line; a refused name, a slot that is a
// link, a missing slot and a failed open are each one complete message.
// With RegularOnly a named pipe, device or socket is refused before it is
// opened, and the open does not block; the caller checks the open file
// again with refuse_special_file, as the entry can change in between.
[[nodiscard]] Result<OpenSlot> open_named_slot(const std::string& name, SlotFiles files = SlotFiles::Any);
// The refusal of a slot of this mode (from lstat or fstat), or nothing for
// a regular file. A directory is left to the read, whose error names it.
[[nodiscard]] std::optional<AppError> refuse_special_file(const std::string& slot_path, mode_t mode);
