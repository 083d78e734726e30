#include "slot_replace.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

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

std::string temp_name_in(const std::string& store_dir, std::string_view slot_name) {
    std::string temp_name = ".";
    temp_name.append(slot_name).append(".tmp-").append(new_temp_token());
    return join(store_dir, temp_name);
}

std::string no_free_name(const std::string& store_dir) {
    return "Nach " + std::to_string(MAX_TEMP_ATTEMPTS) +
           " Versuchen konnte kein freier Name für eine temporäre Datei in " + store_dir + " gefunden werden";
}

Result<TempFile> create_temp_file(const std::string& store_dir, std::string_view slot_name,
                                  int access = O_WRONLY) {
    OsError last_collision;
    for (int attempt = 1; attempt <= MAX_TEMP_ATTEMPTS; ++attempt) {
        std::string path = temp_name_in(store_dir, slot_name);
        // O_EXCL also refuses to follow a link planted under this name.
        auto fd = open_path(path, access | O_CREAT | O_EXCL, SLOT_FILE_MODE);
        if (fd) return TempFile{std::move(*fd), std::move(path)};
        if (!fd.error().is(EEXIST)) {
            return fail(AppError::io("Temporäre Datei " + path + " konnte nicht erstellt werden", fd.error()));
        }
        last_collision = fd.error();
    }
    return fail(AppError::io(no_free_name(store_dir), last_collision));
}

// The file systems that make no unnamed file say so with one of these.
bool refuses_anonymous(const OsError& error) {
    return error.is(EOPNOTSUPP) || error.is(EISDIR) || error.is(EINVAL);
}

// The steps after creation; any failure here leaves the temporary file for
// the caller to remove.
Result<void> fill_temp_file(const TempFile& temp, std::string_view content, TerminationSignalsHeld& held) {
    // The umask may have taken bits away at creation; the slot is 0600 always.
    if (const auto error = change_mode(temp.path, SLOT_FILE_MODE)) {
        return fail(AppError::io("Temporäre Datei " + temp.path + " konnte nicht auf Modus 0600 gesetzt werden", *error));
    }
    // A signal that came while writing ends the run here, the old slot in
    // place; the look after the last chunk is the one before the flush.
    std::size_t at = 0;
    do {
        const std::string_view chunk = content.substr(at, TEMP_WRITE_CHUNK);
        if (const auto error = write_all(temp.fd.get(), chunk)) {
            if (error->is(EFBIG)) held.discard_file_size_signal();
            return fail(AppError::io("Daten konnten nicht in die temporäre Ablage geschrieben werden", *error));
        }
        at += chunk.size();
        held.end_if_pending(temp.path);
    } while (at < content.size());
    if (const auto error = sync_data(temp.fd.get())) {
        return fail(AppError::io("Temporäre Ablage konnte nicht synchronisiert werden", *error));
    }
    return {};
}

// The rename that ends a replacement, unless a slot other than
// `unless_replaced` has appeared since: then `superseded` is set and
// nothing is renamed. Whether the temporary file became the slot.
Result<bool> rename_unless_superseded(int fd, const std::string& temp_path, const std::string& slot_path,
                                      const SlotIdentity* unless_replaced, bool* superseded, SlotIdentity* written) {
    const bool newer = unless_replaced && identify_slot(slot_path) != *unless_replaced;
    if (superseded) *superseded = newer;
    if (newer) return false;
    if (const auto error = rename_path(temp_path, slot_path)) {
        return fail(AppError::io("Ablage " + slot_path + " konnte nicht atomar ersetzt werden", *error));
    }
    if (written) {
        if (const auto status = fstat_fd(fd)) *written = {true, status->st_dev, status->st_ino};
    }
    return true;
}

}  // namespace

Result<void> replace_slot(const std::string& store_dir, std::string_view slot_name, std::string_view content,
                          const SlotIdentity* unless_replaced, bool* superseded, SlotIdentity* written) {
    if (auto valid = validate_slot_name(slot_name); !valid) return valid;
    if (auto prepared = prepare_store_dir(store_dir); !prepared) return prepared;

    const std::string slot_path = join(store_dir, slot_name);
    // Held from before the file exists until it is renamed or removed, so a
    // termination signal never removes a name that has just become the
    // slot, and never misses one that still exists. One that comes during
    // the flush or the rename takes effect once the mask is put back: the
    // slot has then been replaced, and the process still ends by it.
    TerminationSignalsHeld held;
    auto temp = create_temp_file(store_dir, slot_name);
    if (!temp) return fail(std::move(temp.error()));

    if (superseded) *superseded = false;
    if (auto filled = fill_temp_file(*temp, content, held); !filled) {
        unlink_path(temp->path);
        return filled;
    }
    const auto renamed =
        rename_unless_superseded(temp->fd.get(), temp->path, slot_path, unless_replaced, superseded, written);
    if (!renamed || !*renamed) unlink_path(temp->path);
    if (!renamed) return fail(renamed.error());
    return {};
}

Result<SlotDraft> SlotDraft::begin(const std::string& store_dir, std::string_view slot_name) {
    if (auto valid = validate_slot_name(slot_name); !valid) return fail(std::move(valid.error()));
    if (auto prepared = prepare_store_dir(store_dir); !prepared) return fail(std::move(prepared.error()));
    // An unnamed file can be named later only through /proc.
    SysResult<UniqueFd> anonymous = std::unexpected(OsError::from_errno(EOPNOTSUPP));
    if (lstat_path("/proc/self/fd")) anonymous = open_anonymous_file(store_dir, SLOT_FILE_MODE);
    if (anonymous) {
        SlotDraft draft(std::move(*anonymous), store_dir, std::string(slot_name), {});
        // The umask may have taken bits away at creation; the slot is 0600 always.
        if (const auto error = change_fd_mode(draft.fd_.get(), SLOT_FILE_MODE)) {
            return fail(AppError::io("Temporäre Datei in " + store_dir + " konnte nicht auf Modus 0600 gesetzt werden",
                                     *error));
        }
        return draft;
    }
    if (!refuses_anonymous(anonymous.error())) {
        return fail(AppError::io("Temporäre Datei in " + store_dir + " konnte nicht erstellt werden", anonymous.error()));
    }
    auto temp = create_temp_file(store_dir, slot_name, O_RDWR);
    if (!temp) return fail(std::move(temp.error()));
    SlotDraft draft(std::move(temp->fd), store_dir, std::string(slot_name), std::move(temp->path));
    if (const auto error = change_mode(draft.temp_path_, SLOT_FILE_MODE)) {
        return fail(
            AppError::io("Temporäre Datei " + draft.temp_path_ + " konnte nicht auf Modus 0600 gesetzt werden", *error));
    }
    return draft;
}

SlotDraft::SlotDraft(SlotDraft&& other) noexcept
    : fd_(std::move(other.fd_)), store_dir_(std::move(other.store_dir_)), slot_name_(std::move(other.slot_name_)),
      temp_path_(std::exchange(other.temp_path_, {})), size_(other.size_) {}

SlotDraft& SlotDraft::operator=(SlotDraft&& other) noexcept {
    if (this != &other) {
        discard();
        fd_ = std::move(other.fd_);
        store_dir_ = std::move(other.store_dir_);
        slot_name_ = std::move(other.slot_name_);
        temp_path_ = std::exchange(other.temp_path_, {});
        size_ = other.size_;
    }
    return *this;
}

SlotDraft::~SlotDraft() { discard(); }

void SlotDraft::discard() {
    if (!temp_path_.empty()) unlink_path(std::exchange(temp_path_, {}));
    fd_.reset();
}

Result<void> SlotDraft::append(std::string_view piece) {
    if (const auto error = write_all(fd_.get(), piece)) {
        return fail(AppError::io("Daten konnten nicht in die temporäre Ablage geschrieben werden", *error));
    }
    size_ += piece.size();
    return {};
}

Result<void> SlotDraft::write_at(std::uint64_t offset, std::string_view piece) {
    if (const auto error = write_all_at(fd_.get(), piece, static_cast<off_t>(offset))) {
        return fail(AppError::io("Daten konnten nicht in die temporäre Ablage geschrieben werden", *error));
    }
    size_ = std::max<std::size_t>(size_, static_cast<std::size_t>(offset + piece.size()));
    return {};
}

Result<std::size_t> SlotDraft::read_back(std::size_t offset, char* into, std::size_t count) const {
    const auto got = read_at(fd_.get(), into, count, static_cast<off_t>(offset));
    if (!got) return fail(AppError::io("Die temporäre Ablage konnte nicht gelesen werden", got.error()));
    return *got;
}

// The name the rename takes it from, as replace_slot's temporary files
// have, and with the same retries when a name is taken.
Result<void> SlotDraft::give_name() {
    OsError last_collision;
    for (int attempt = 1; attempt <= MAX_TEMP_ATTEMPTS; ++attempt) {
        std::string path = temp_name_in(store_dir_, slot_name_);
        const auto error = link_anonymous(fd_.get(), path);
        if (!error) {
            temp_path_ = std::move(path);
            return {};
        }
        if (!error->is(EEXIST)) {
            return fail(AppError::io("Temporäre Datei " + path + " konnte nicht erstellt werden", *error));
        }
        last_collision = *error;
    }
    return fail(AppError::io(no_free_name(store_dir_), last_collision));
}

Result<void> SlotDraft::commit(const SlotIdentity* unless_replaced, bool* superseded, SlotIdentity* written) {
    if (superseded) *superseded = false;
    if (const auto error = sync_data(fd_.get())) {
        discard();
        return fail(AppError::io("Temporäre Ablage konnte nicht synchronisiert werden", *error));
    }
    if (temp_path_.empty()) {
        if (auto named = give_name(); !named) {
            discard();
            return named;
        }
    }
    const std::string slot_path = join(store_dir_, slot_name_);
    const auto renamed = rename_unless_superseded(fd_.get(), temp_path_, slot_path, unless_replaced, superseded, written);
    if (renamed && *renamed) temp_path_.clear();
    discard();
    if (!renamed) return fail(renamed.error());
    return {};
}

SlotIdentity identify_slot(const std::string& slot_path) {
    const auto status = lstat_path(slot_path);
    if (!status) return {};
    return {true, status->st_dev, status->st_ino};
}
