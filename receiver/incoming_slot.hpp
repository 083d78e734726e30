// A push's bytes on their way into the store: written into a draft of
// the slot as they come, through one buffer of at most 256 KiB, so that
// what a push holds in memory does not grow with what it announces. The
// draft has no name until it is stored, so neither a cut-off push nor a
// killed receiver leaves a file behind.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_error.hpp"
#include "slot_replace.hpp"
#include "sys.hpp"

inline constexpr std::size_t INCOMING_BUFFER_BYTES = std::size_t{256} << 10;

class IncomingSlot {
public:
    // Refused with the store's own message, or for want of the buffer.
    [[nodiscard]] static Result<IncomingSlot> begin(const std::string& store_dir, const std::string& name,
                                                    std::uint64_t size);

    // Bytes that came along with the request; no more than are still due.
    void take(std::string_view bytes);
    // One read of what `fd` has, at most a buffer and never past the
    // announced size, written on; 0 when the peer has ended.
    [[nodiscard]] SysResult<std::size_t> read_from(int fd);
    [[nodiscard]] bool whole() const { return filled_ == size_; }
    // The slot replaced by the draft, or why not: the first write that
    // failed (the rest was taken and dropped, so the answer still comes
    // after the bytes), or the commit's own failure.
    [[nodiscard]] Result<void> store();

private:
    struct Free {
        void operator()(char* bytes) const { std::free(bytes); }
    };
    IncomingSlot(SlotDraft draft, std::unique_ptr<char, Free> buffer, std::size_t buffer_size, std::uint64_t size)
        : draft_(std::move(draft)), buffer_(std::move(buffer)), buffer_size_(buffer_size), size_(size) {}
    void write_on(std::string_view piece);

    std::optional<SlotDraft> draft_;  // gone once a write failed
    std::unique_ptr<char, Free> buffer_;
    std::size_t buffer_size_;
    std::uint64_t size_;
    std::uint64_t filled_ = 0;
    std::optional<AppError> failed_;
};
