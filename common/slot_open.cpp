#include "slot_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "slot_name.hpp"
#include "store_location.hpp"
#include "sys.hpp"

namespace {

Result<UniqueFd> open_slot(const std::string& store_dir, const std::string& name, const std::string& slot_path) {
    // A link could point the reader at any file the caller can read.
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

}  // namespace

Result<OpenSlot> open_named_slot(const std::string& name) {
    auto store_dir = locate_store_dir();
    if (!store_dir) return fail(std::move(store_dir.error()));
    if (auto valid = validate_slot_name(name); !valid) return fail(std::move(valid.error()));

    std::string slot_path = *store_dir + '/' + name;
    auto slot = open_slot(*store_dir, name, slot_path);
    if (!slot) return fail(std::move(slot.error()));
    return OpenSlot{std::move(slot_path), std::move(*slot)};
}
