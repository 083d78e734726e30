#include "slot_replace.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "slot_name.hpp"
#include "store_dir.hpp"
#include "sys.hpp"
#include "termination_signals.hpp"

namespace {

std::string join(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

struct TempFile {
    UniqueFd fd;
    std::string path;
};

Result<TempFile> create_temp_file(const std::string& store_dir, std::string_view slot_name,
                                  TerminationSignalCleanup& cleanup) {
    OsError last_collision;
    for (int attempt = 1; attempt <= MAX_TEMP_ATTEMPTS; ++attempt) {
        std::string temp_name = ".";
        temp_name.append(slot_name).append(".tmp-").append(new_temp_token());
        std::string path = join(store_dir, temp_name);
        auto fd = [&] {
            // A termination signal between the creation and the record of it
            // would leave the file behind.
            TerminationSignalsHeld held;
            // O_EXCL also refuses to follow a link planted under this name.
            auto created = open_path(path, O_WRONLY | O_CREAT | O_EXCL, SLOT_FILE_MODE);
            if (created) cleanup.arm(path);
            return created;
        }();
        if (fd) return TempFile{std::move(*fd), std::move(path)};
        if (!fd.error().is(EEXIST)) {
            return fail(AppError::io("Temporäre Datei " + path + " konnte nicht erstellt werden", fd.error()));
        }
        last_collision = fd.error();
    }
    return fail(AppError::io("Nach " + std::to_string(MAX_TEMP_ATTEMPTS) +
                                 " Versuchen konnte kein freier Name für eine temporäre Datei in " + store_dir +
                                 " gefunden werden",
                             last_collision));
}

// The steps after creation; any failure here leaves the temporary file for
// the caller to remove.
Result<void> fill_temp_file(const TempFile& temp, std::string_view content) {
    // The umask may have taken bits away at creation; the slot is 0600 always.
    if (const auto error = change_mode(temp.path, SLOT_FILE_MODE)) {
        return fail(AppError::io("Temporäre Datei " + temp.path + " konnte nicht auf Modus 0600 gesetzt werden", *error));
    }
    for (std::size_t at = 0; at < content.size(); at += TEMP_WRITE_CHUNK) {
        if (const auto error = write_all(temp.fd.get(), content.substr(at, TEMP_WRITE_CHUNK))) {
            return fail(AppError::io("Daten konnten nicht in die temporäre Ablage geschrieben werden", *error));
        }
    }
    if (const auto error = sync_data(temp.fd.get())) {
        return fail(AppError::io("Temporäre Ablage konnte nicht synchronisiert werden", *error));
    }
    return {};
}

Result<void> rename_over_slot(const TempFile& temp, const std::string& slot_path) {
    if (const auto error = rename_path(temp.path, slot_path)) {
        return fail(AppError::io("Ablage " + slot_path + " konnte nicht atomar ersetzt werden", *error));
    }
    return {};
}

}  // namespace

Result<void> replace_slot(const std::string& store_dir, std::string_view slot_name, std::string_view content,
                          const SlotIdentity* unless_replaced, bool* superseded) {
    if (auto valid = validate_slot_name(slot_name); !valid) return valid;
    if (auto prepared = prepare_store_dir(store_dir); !prepared) return prepared;

    const std::string slot_path = join(store_dir, slot_name);
    TerminationSignalCleanup cleanup;
    // A write past ulimit -f then fails and is reported like any other.
    FileSizeSignalIgnored size_limit;
    auto temp = create_temp_file(store_dir, slot_name, cleanup);
    if (!temp) return fail(std::move(temp.error()));

    auto stored = fill_temp_file(*temp, content);
    // Held from here on, so a termination signal never removes a name that
    // has just become the slot, and never misses one that still exists. One
    // that comes during the rename is handled after it: the slot has been
    // replaced, and the process still ends by that signal.
    TerminationSignalsHeld held;
    const bool newer = stored && unless_replaced && identify_slot(slot_path) != *unless_replaced;
    if (superseded) *superseded = newer;
    if (stored && !newer) stored = rename_over_slot(*temp, slot_path);
    if (!stored || newer) unlink_path(temp->path);
    cleanup.disarm();
    return stored;
}

SlotIdentity identify_slot(const std::string& slot_path) {
    const auto status = lstat_path(slot_path);
    if (!status) return {};
    return {true, status->st_dev, status->st_ino};
}
