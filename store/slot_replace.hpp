// Stores bytes as a slot: a fresh, flushed temporary file renamed over it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app_error.hpp"
#include "unique_fd.hpp"

inline constexpr int MAX_TEMP_ATTEMPTS = 8;
inline constexpr std::size_t TEMP_TOKEN_BYTES = 8;
inline constexpr mode_t SLOT_FILE_MODE = 0600;
// A held signal is looked at between two writes, and one write may take up
// to 2 GiB. Writes of this size let Ctrl-C take effect within milliseconds.
inline constexpr std::size_t TEMP_WRITE_CHUNK = std::size_t{16} << 20;

// Which file a slot is (or that there is none), as its path names it now.
struct SlotIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const SlotIdentity&) const = default;
};
[[nodiscard]] SlotIdentity identify_slot(const std::string& slot_path);

// With `unless_replaced`, the slot stays as it is when it is no longer that
// file just before the rename: a newer copy has come in since. `superseded`
// tells whether that happened. `written`: which file the new slot is, so
// that a caller can tell its own replacement from a later one.
[[nodiscard]] Result<void> replace_slot(const std::string& store_dir, std::string_view slot_name,
                                        std::string_view content, const SlotIdentity* unless_replaced = nullptr,
                                        bool* superseded = nullptr, SlotIdentity* written = nullptr);
// A slot's replacement written while its content still arrives, for a
// caller that takes termination signals itself (from a signalfd): the
// file grows piece by piece and becomes the slot only by commit, with the
// same flush, the same check for a newer copy and the same rename as
// replace_slot. Until then it has no name where the file system allows
// that (O_TMPFILE), so a kill of its writer leaves nothing in the store;
// elsewhere it is a named temporary file, removed when dropped.
class SlotDraft {
public:
    [[nodiscard]] static Result<SlotDraft> begin(const std::string& store_dir, std::string_view slot_name);
    SlotDraft(SlotDraft&& other) noexcept;
    SlotDraft& operator=(SlotDraft&& other) noexcept;
    SlotDraft(const SlotDraft&) = delete;
    SlotDraft& operator=(const SlotDraft&) = delete;
    ~SlotDraft();

    [[nodiscard]] Result<void> append(std::string_view piece);
    // At its place, for content that arrives in pieces side by side; the
    // size is that of the furthest byte written.
    [[nodiscard]] Result<void> write_at(std::uint64_t offset, std::string_view piece);
    // What has been written, read back from `offset` on.
    [[nodiscard]] Result<std::size_t> read_back(std::size_t offset, char* into, std::size_t count) const;
    // The temporary file's name (empty while it has none), and how much
    // has been written to it.
    [[nodiscard]] const std::string& path() const { return temp_path_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    // As replace_slot's last steps, an unnamed file first given its
    // temporary name; the file is gone afterwards unless it became the slot.
    [[nodiscard]] Result<void> commit(const SlotIdentity* unless_replaced = nullptr, bool* superseded = nullptr,
                                      SlotIdentity* written = nullptr);

private:
    SlotDraft(UniqueFd fd, std::string store_dir, std::string slot_name, std::string temp_path)
        : fd_(std::move(fd)), store_dir_(std::move(store_dir)), slot_name_(std::move(slot_name)),
          temp_path_(std::move(temp_path)) {}
    [[nodiscard]] Result<void> give_name();
    void discard();

    UniqueFd fd_;
    std::string store_dir_;
    std::string slot_name_;
    std::string temp_path_;  // empty while unnamed, and once renamed or removed
    std::size_t size_ = 0;
};

// 16 hex digits from /dev/urandom, or process id and clock when that fails.
[[nodiscard]] std::string new_temp_token();
