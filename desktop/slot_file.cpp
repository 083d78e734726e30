#include "slot_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

#include "sys.hpp"
#include "transfer_rules.hpp"

namespace {

constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::size_t CHECK_PIECE = 128 * 1024;

struct OpenedSlot {
    UniqueFd file;
    struct stat status;
};

Result<std::optional<OpenedSlot>> open_slot(const std::string& slot_path) {
    // O_NOFOLLOW: a link planted as the slot fails with ELOOP instead of
    // offering whatever it points at. O_NONBLOCK: a FIFO put there opens at
    // once instead of waiting for a writer, and is refused below.
    auto file = open_path(slot_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) {
        if (file.error().is(ENOENT)) return std::optional<OpenedSlot>{};
        if (file.error().is(ELOOP)) {
            return fail(AppError::invalid_name(
                "Die Ablage " + slot_path + " ist ein symbolischer Link; aus Sicherheitsgründen wird sie nicht gelesen."));
        }
        return fail(AppError::io("Ablage " + slot_path + " konnte nicht geöffnet werden", file.error()));
    }
    const auto status = fstat_fd(file->get());
    if (!status) return fail(AppError::io("Ablage " + slot_path + " konnte nicht geprüft werden", status.error()));
    if (!S_ISREG(status->st_mode)) {
        return fail(
            AppError::invalid_name("Die Ablage " + slot_path + " ist keine reguläre Datei; sie wird nicht gelesen."));
    }
    return std::optional<OpenedSlot>(OpenedSlot{std::move(*file), *status});
}

}  // namespace

SlotVersion slot_version(const std::string& slot_path) {
    const auto status = lstat_path(slot_path);
    if (!status) return {};
    return {{true, status->st_dev, status->st_ino},
            status->st_size,
            static_cast<long long>(status->st_ctim.tv_sec) * 1000000000LL + status->st_ctim.tv_nsec};
}

namespace {

long long modified_ns(const struct stat& status) {
    return static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
}

}  // namespace

SysResult<std::size_t> HeldSlot::read_at(std::size_t at, char* into, std::size_t count) const {
    if (at >= size_) return 0;
    count = std::min(count, size_ - at);
    std::size_t got = 0;
    while (got < count) {
        const auto more = ::read_at(file_.get(), into + got, count - got, static_cast<off_t>(at + got));
        if (!more) return std::unexpected(more.error());
        if (*more == 0) break;
        got += *more;
    }
    // Looked at after the read: a write in place marks the file modified
    // before it changes a byte, so bytes of one that had begun show here.
    // A link, rename or removal (a newer vellcopy's) leaves it as it was.
    const auto status = fstat_fd(file_.get());
    if (!status) return std::unexpected(status.error());
    if (static_cast<std::size_t>(status->st_size) != size_ || modified_ns(*status) != modified_ns_) return 0;
    return got;
}

Result<std::optional<HeldSlot>> hold_slot(const std::string& slot_path) {
    auto opened = open_slot(slot_path);
    if (!opened) return fail(std::move(opened.error()));
    if (!*opened) return std::optional<HeldSlot>{};
    const struct stat& status = (*opened)->status;
    if (static_cast<std::size_t>(status.st_size) > MAX_TRANSFER_BYTES) return std::optional<HeldSlot>{};
    return std::optional<HeldSlot>(std::in_place, std::move((*opened)->file), slot_path,
                                   SlotIdentity{true, status.st_dev, status.st_ino},
                                   static_cast<std::size_t>(status.st_size), modified_ns(status));
}

namespace {

// A slot up to this size is looked at in one read into the stack: the
// look at a small copy takes no memory and touches no page it has not
// touched before.
constexpr std::size_t SMALL_SLOT = 4096;

Result<std::optional<SlotLook>> look_in_pieces(const HeldSlot& slot, const HeldSlot* offered, char* piece,
                                               char* theirs, std::size_t piece_size) {
    OfferTypeCheck check;
    bool same = offered != nullptr;
    for (std::size_t at = 0; at < slot.size();) {
        const auto got = slot.read_at(at, piece, piece_size);
        if (!got) return fail(AppError::io("Ablage " + slot.path() + " konnte nicht gelesen werden", got.error()));
        if (*got == 0) return std::optional<SlotLook>{};
        // A failed read of the other tells the two apart, and ends its part.
        if (same) {
            const auto also = offered->read_at(at, theirs, *got);
            same = also && *also == *got && std::memcmp(piece, theirs, *got) == 0;
        }
        check.feed(std::string_view(piece, *got));
        at += *got;
    }
    return std::optional<SlotLook>(SlotLook{check.type(), same});
}

}  // namespace

Result<std::optional<SlotLook>> look_at(const HeldSlot& slot, const HeldSlot* offered) {
    if (offered && offered->size() != slot.size()) offered = nullptr;
    if (slot.size() <= SMALL_SLOT) {
        char piece[SMALL_SLOT];
        char theirs[SMALL_SLOT];
        return look_in_pieces(slot, offered, piece, theirs, SMALL_SLOT);
    }
    // A piece small enough to stay in the cache while it is looked at.
    const auto piece = std::make_unique_for_overwrite<char[]>(CHECK_PIECE);
    const auto theirs = offered ? std::make_unique_for_overwrite<char[]>(CHECK_PIECE) : nullptr;
    return look_in_pieces(slot, offered, piece.get(), theirs.get(), CHECK_PIECE);
}

Result<std::optional<std::string_view>> offer_type_of(const HeldSlot& slot) {
    auto look = look_at(slot, nullptr);
    if (!look) return fail(std::move(look.error()));
    if (!*look) return std::optional<std::string_view>{};
    return std::optional<std::string_view>((*look)->type);
}

bool same_bytes(const HeldSlot& one, const HeldSlot& other) {
    if (one.size() != other.size()) return false;
    char mine[CHUNK];
    char theirs[CHUNK];
    for (std::size_t at = 0; at < one.size();) {
        const auto got = one.read_at(at, mine, CHUNK);
        if (!got || *got == 0) return false;
        const auto also = other.read_at(at, theirs, *got);
        if (!also || *also != *got || std::memcmp(mine, theirs, *got) != 0) return false;
        at += *got;
    }
    return true;
}

Result<bool> slot_holds(const std::string& slot_path, std::string_view content) {
    auto opened = open_slot(slot_path);
    if (!opened) return fail(std::move(opened.error()));
    if (!*opened || static_cast<std::size_t>((*opened)->status.st_size) != content.size()) return false;
    char chunk[CHUNK];
    for (std::size_t at = 0;;) {
        const auto got = read_some((*opened)->file.get(), chunk, sizeof chunk);
        if (!got) return fail(AppError::io("Ablage " + slot_path + " konnte nicht gelesen werden", got.error()));
        if (*got == 0) return at == content.size();
        if (*got > content.size() - at || std::memcmp(chunk, content.data() + at, *got) != 0) return false;
        at += *got;
    }
}

Result<bool> slot_holds(const std::string& slot_path, const SlotDraft& draft) {
    auto opened = open_slot(slot_path);
    if (!opened) return fail(std::move(opened.error()));
    if (!*opened || static_cast<std::size_t>((*opened)->status.st_size) != draft.size()) return false;
    // Only a slot of the very size is read, with the draft beside it.
    char slot_chunk[CHUNK];
    char draft_chunk[CHUNK];
    for (std::size_t at = 0;;) {
        const auto got = read_some((*opened)->file.get(), slot_chunk, sizeof slot_chunk);
        if (!got) return fail(AppError::io("Ablage " + slot_path + " konnte nicht gelesen werden", got.error()));
        std::size_t have = 0;
        while (have < *got) {
            const auto more = draft.read_back(at + have, draft_chunk + have, *got - have);
            if (!more) return fail(std::move(more.error()));
            if (*more == 0) return false;
            have += *more;
        }
        if (*got == 0) return true;
        if (std::memcmp(slot_chunk, draft_chunk, *got) != 0) return false;
        at += *got;
    }
}
