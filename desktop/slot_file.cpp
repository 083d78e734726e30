#include "slot_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "sys.hpp"
#include "transfer_rules.hpp"

Result<std::optional<SlotContent>> read_slot(const std::string& slot_path) {
    // O_NOFOLLOW: a link planted as the slot fails with ELOOP instead of
    // offering whatever it points at.
    auto file = open_path(slot_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) {
        if (file.error().is(ENOENT) || file.error().is(ELOOP)) return std::optional<SlotContent>{};
        return fail(AppError::io("Ablage " + slot_path + " konnte nicht geöffnet werden", file.error()));
    }
    const auto status = fstat_fd(file->get());
    if (!status) return fail(AppError::io("Ablage " + slot_path + " konnte nicht geprüft werden", status.error()));
    if (!S_ISREG(status->st_mode) || static_cast<std::size_t>(status->st_size) > MAX_TRANSFER_BYTES) {
        return std::optional<SlotContent>{};
    }
    SlotContent slot{std::move(*file), {}};
    char chunk[65536];
    for (;;) {
        const auto got = read_some(slot.file.get(), chunk, sizeof chunk);
        if (!got) return fail(AppError::io("Ablage " + slot_path + " konnte nicht gelesen werden", got.error()));
        if (*got == 0) break;
        slot.bytes.append(chunk, *got);
        // A slot is replaced, never grown in place; this only bounds a file
        // put there by other means.
        if (slot.bytes.size() > MAX_TRANSFER_BYTES) return std::optional<SlotContent>{};
    }
    if (const auto error = rewind_fd(slot.file.get())) {
        return fail(AppError::io("Ablage " + slot_path + " konnte nicht zurückgespult werden", *error));
    }
    return std::optional<SlotContent>(std::move(slot));
}
