#include "paste_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "command_line.hpp"
#include "slot_open.hpp"
#include "slot_stream.hpp"
#include "sys.hpp"

namespace {

// Standard output may be the slot file itself (`>>` onto it): the copy would
// read back what it appends and grow the file until the disk is full. An
// empty one (the shell's `>` has just emptied it) has nothing to repeat.
Result<void> refuse_own_output(int slot, const std::string& slot_path) {
    const auto in = fstat_fd(slot);
    const auto out = fstat_fd(STDOUT_FILENO);
    // A failed look is left to the copy, which reports it.
    if (!in || !out || !S_ISREG(in->st_mode) || !S_ISREG(out->st_mode)) return {};
    if (in->st_dev != out->st_dev || in->st_ino != out->st_ino || in->st_size == 0) return {};
    return fail(AppError::message("Die Ablage " + slot_path +
                                  " ist zugleich die Standardausgabe; sie wird nicht in sich selbst geschrieben."));
}

}  // namespace

Result<void> run_paste() {
    auto name = parse_command_line(PASTE_TOOL_LABEL);
    if (!name) return fail(std::move(name.error()));
    auto slot = open_named_slot(*name);
    if (!slot) return fail(std::move(slot.error()));
    if (auto distinct = refuse_own_output(slot->fd.get(), slot->path); !distinct) return distinct;
    return stream_slot(slot->fd.get());
}
