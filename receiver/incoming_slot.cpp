#include "incoming_slot.hpp"

#include <algorithm>

Result<IncomingSlot> IncomingSlot::begin(const std::string& store_dir, const std::string& name, std::uint64_t size) {
    auto draft = SlotDraft::begin(store_dir, name);
    if (!draft) return fail(std::move(draft.error()));
    const std::size_t buffer_size = static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, INCOMING_BUFFER_BYTES));
    std::unique_ptr<char, Free> buffer(static_cast<char*>(std::malloc(buffer_size)));
    if (!buffer) {
        return fail(AppError::message("Dem Empfänger fehlt der Speicher für " + std::to_string(buffer_size) + " Bytes."));
    }
    return IncomingSlot(std::move(*draft), std::move(buffer), buffer_size, size);
}

void IncomingSlot::write_on(std::string_view piece) {
    filled_ += piece.size();
    if (!draft_) return;
    if (auto appended = draft_->append(piece); !appended) {
        // Dropped at once: a full file system gets its room back.
        failed_ = std::move(appended.error());
        draft_.reset();
    }
}

void IncomingSlot::take(std::string_view bytes) {
    write_on(bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), size_ - filled_))));
}

SysResult<std::size_t> IncomingSlot::read_from(int fd) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - filled_, buffer_size_));
    const auto got = read_some(fd, buffer_.get(), want);
    if (got && *got > 0) write_on(std::string_view(buffer_.get(), *got));
    return got;
}

Result<void> IncomingSlot::store() {
    if (failed_) return fail(std::move(*failed_));
    auto committed = draft_->commit();
    draft_.reset();
    return committed;
}
