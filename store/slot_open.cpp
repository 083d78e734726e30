#include "slot_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "slot_name.hpp"
#include "store_location.hpp"
#include "sys.hpp"

namespace {

const char* special_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "eine benannte Pipe";
    if (S_ISCHR(mode)) return "ein Zeichengerät";
    if (S_ISBLK(mode)) return "ein Blockgerät";
    if (S_ISSOCK(mode)) return "ein Socket";
    return nullptr;
}

Result<UniqueFd> open_slot(const std::string& store_dir, const std::string& name, const std::string& slot_path,
                           SlotFiles files) {
    const auto status = lstat_path(slot_path);
    // A link could point the reader at any file the caller can read.
    if (status && S_ISLNK(status->st_mode)) {
        return fail(AppError::invalid_name("Die Ablage " + slot_path +
                                           " ist ein symbolischer Link; aus Sicherheitsgründen wird sie nicht gelesen."));
    }
    // Never opened at all: the open of a device can act on it.
    if (status && files == SlotFiles::RegularOnly) {
        if (auto refused = refuse_special_file(slot_path, status->st_mode)) return fail(std::move(*refused));
    }
    // A failed look is left to the open, whose error says more.
    // O_NOFOLLOW closes the window in which the entry could become a link
    // after the look; such a late link fails with ELOOP.
    const int nonblocking = files == SlotFiles::RegularOnly ? O_NONBLOCK : 0;
    auto slot = open_path(slot_path, O_RDONLY | O_NOFOLLOW | nonblocking);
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

std::optional<AppError> refuse_special_file(const std::string& slot_path, mode_t mode) {
    const char* kind = special_kind(mode);
    if (kind == nullptr) return std::nullopt;
    return AppError::message("Die Ablage " + slot_path + " ist keine reguläre Datei, sondern " + kind +
                             "; sie wird nicht gelesen.");
}

Result<OpenSlot> open_named_slot(const std::string& name, SlotFiles files) {
    auto store_dir = locate_store_dir();
    if (!store_dir) return fail(std::move(store_dir.error()));
    if (auto valid = validate_slot_name(name); !valid) return fail(std::move(valid.error()));

    std::string slot_path = *store_dir + '/' + name;
    auto slot = open_slot(*store_dir, name, slot_path, files);
    if (!slot) return fail(std::move(slot.error()));
    return OpenSlot{std::move(slot_path), std::move(*slot)};
}
