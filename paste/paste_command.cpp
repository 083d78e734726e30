#include "paste_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "command_line.hpp"
#include "slot_name.hpp"
#include "slot_stream.hpp"
#include "store_location.hpp"
#include "sys.hpp"

namespace {

Result<UniqueFd> open_slot(const std::string& store_dir, const std::string& name, const std::string& slot_path) {
    // A link could point the paste at any file the caller can read.
    if (const auto status = lstat_path(slot_path); status && S_ISLNK(status->st_mode)) {
        return fail(AppError::invalid_name("Die Ablage " + slot_path +
                                           " ist ein symbolischer Link; aus Sicherheitsgründen wird sie nicht gelesen."));
    }
    // A failed look is left to the open, whose error says more.
    // O_NOFOLLOW closes the window in which the entry could become a link
    // after the look; such a late link fails with ELOOP.
    auto slot = open_path(slot_path, O_RDONLY | O_NOFOLLOW);
    if (slot) return std::move(*slot);
    const OsError& error = slot.error();
    if (error.is(ENOENT)) {
        return fail(AppError::not_found("Die Ablage '" + name + "' ist nicht vorhanden (Verzeichnis: " + store_dir +
                                        ")."));
    }
    if (error.is(EACCES) || error.is(EPERM)) {
        return fail(AppError::io("Keine Leseberechtigung für die Ablage " + slot_path, error));
    }
    return fail(AppError::io("Ablage " + slot_path + " konnte nicht geöffnet werden", error));
}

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
    auto store_dir = locate_store_dir();
    if (!store_dir) return fail(std::move(store_dir.error()));
    if (auto valid = validate_slot_name(*name); !valid) return valid;

    const std::string slot_path = *store_dir + '/' + *name;
    auto slot = open_slot(*store_dir, *name, slot_path);
    if (!slot) return fail(std::move(slot.error()));
    if (auto distinct = refuse_own_output(slot->get(), slot_path); !distinct) return distinct;
    return stream_slot(slot->get());
}
