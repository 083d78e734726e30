// Reads the bridged slot the way vellpaste opens one: never through a link,
// only a regular file, and without ever waiting on what is there instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app_error.hpp"
#include "slot_replace.hpp"
#include "sys.hpp"
#include "unique_fd.hpp"

// A slot file held open while it is offered. Every answer is read from the
// file's own pages, so the bridge keeps no copy of a slot beside the store
// and needs no memory of the slot's size before it can offer it.
class HeldSlot {
public:
    // `modified_ns`: the file's last modification when it was opened.
    HeldSlot(UniqueFd file, std::string path, SlotIdentity identity, std::size_t size, long long modified_ns)
        : file_(std::move(file)), path_(std::move(path)), identity_(identity), size_(size), modified_ns_(modified_ns) {}
    // Where it was opened, for messages.
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] const SlotIdentity& identity() const { return identity_; }
    // As it was when the file was opened; what is served never goes past it.
    [[nodiscard]] std::size_t size() const { return size_; }
    // Up to `count` bytes from `at` on. None once the file has been written
    // or cut in place since it was opened (a slot is replaced by a new file,
    // never changed in place, except by hand): what it holds then is
    // another copy, offered anew when the store watch tells of it, and a
    // reader must never get the start of one and the rest of the other.
    [[nodiscard]] SysResult<std::size_t> read_at(std::size_t at, char* into, std::size_t count) const;

private:
    UniqueFd file_;
    std::string path_;
    SlotIdentity identity_;
    std::size_t size_;
    long long modified_ns_;
};

// A slot's file and its last change: the same version twice has the same
// content, and is not read again.
struct SlotVersion {
    SlotIdentity identity;
    off_t size = 0;
    long long changed_ns = 0;
    bool operator==(const SlotVersion&) const = default;
};
[[nodiscard]] SlotVersion slot_version(const std::string& slot_path);

// Nothing when the slot is missing or larger than the bridge carries; a
// slot that is a link or not a regular file is refused with one line.
[[nodiscard]] Result<std::optional<HeldSlot>> hold_slot(const std::string& slot_path);
// What one pass through a slot found.
struct SlotLook {
    // The type it is offered under (see offer_type).
    std::string_view type;
    // Whether it holds the very bytes of the slot it was compared with.
    bool same = false;
};
// The type the slot is offered under, and, when `offered` is given, whether
// the two hold the same bytes, told in that same pass: a new slot is read
// once before it is offered, however it is judged. Only a slot of the very
// size of `offered` is compared. Nothing when the slot changed in place
// meanwhile.
[[nodiscard]] Result<std::optional<SlotLook>> look_at(const HeldSlot& slot, const HeldSlot* offered);
// The type alone.
[[nodiscard]] Result<std::optional<std::string_view>> offer_type_of(const HeldSlot& slot);
// Whether two held slots hold the same bytes; a failed read tells them apart.
[[nodiscard]] bool same_bytes(const HeldSlot& one, const HeldSlot& other);
// Whether the slot holds exactly `content`, compared piece by piece.
[[nodiscard]] Result<bool> slot_holds(const std::string& slot_path, std::string_view content);
// The same for content written into a draft of the slot's replacement.
[[nodiscard]] Result<bool> slot_holds(const std::string& slot_path, const SlotDraft& draft);
