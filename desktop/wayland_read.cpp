// Reading the current selection of another client: its hint, then its
// text or image, from a pipe the owner writes into, as the loop finds it
// readable; the copy is written into the slot's replacement as it comes.
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sys.hpp"
#include "transfer_rules.hpp"
#include "wayland_data_control.hpp"

namespace wayland_data_control {

template <class P>
Result<std::optional<DesktopContent>> DataControlClipboard<P>::read_selection() {
    cancel_read();
    if (!current_) return std::optional<DesktopContent>(DesktopContent{});
    // Types, hint and text all come from this one offer object, which
    // stands for one selection: a newer selection is a new object.
    if (has_type(current_->types, SECRET_HINT_TYPE)) {
        if (auto begun = begin_receive(Reading::Stage::Hint, std::string(SECRET_HINT_TYPE), Clock::now()); !begun) {
            return fail(std::move(begun.error()));
        }
        return std::optional<DesktopContent>{};
    }
    return read_text(Clock::now());
}

template <class P>
Result<std::optional<DesktopContent>> DataControlClipboard<P>::read_text(Clock::time_point started) {
    const std::vector<std::string>& types = current_->types;
    auto type = pick_text_type(types);
    const Reading::Stage stage = type ? Reading::Stage::Text : Reading::Stage::Image;
    if (!type && has_type(types, IMAGE_TYPE)) type = std::string(IMAGE_TYPE);
    if (!type) {
        return std::optional<DesktopContent>(
            DesktopContent{types.empty() ? DesktopContent::Kind::Nothing : DesktopContent::Kind::Other, {}});
    }
    if (auto begun = begin_receive(stage, *type, started); !begun) return fail(std::move(begun.error()));
    return std::optional<DesktopContent>{};
}

template <class P>
Result<void> DataControlClipboard<P>::begin_receive(Reading::Stage stage, const std::string& type,
                                              Clock::time_point started) {
    // Only this end is read as the loop finds it ready; the owner's end
    // is as it expects a pipe's to be, blocking.
    auto pipe = make_pipe();
    if (pipe) {
        if (const auto error = set_nonblocking(pipe->read.get())) pipe = std::unexpected(*error);
    }
    if (!pipe) {
        return fail(AppError::io("Pipe für die Wayland-Zwischenablage konnte nicht angelegt werden", pipe.error()));
    }
    // As wide as a served pipe: fewer wake-ups on both sides.
    if (stage != Reading::Stage::Hint) widen_pipe(pipe->read.get(), static_cast<int>(SERVE_CHUNK));
    P::receive(current_->proxy, type.c_str(), pipe->write.get());
    pipe->write.reset();
    // Sent by the loop when the compositor does not take it at once.
    static_cast<void>(wl_display_flush(display_));
    const std::size_t max_bytes = stage == Reading::Stage::Hint ? HINT_MAX_BYTES : MAX_TRANSFER_BYTES;
    reading_.emplace(Reading{stage, std::move(pipe->read), max_bytes, {}, {}, 0, {}, started, Clock::now()});
    // Without a draft (none asked for, or the store cannot take one
    // now), the bridge stores the bytes at the end and reports why not.
    if (stage != Reading::Stage::Hint && !store_dir_.empty()) {
        if (auto draft = SlotDraft::begin(store_dir_, slot_name_)) reading_->draft.emplace(std::move(*draft));
    }
    // One byte beyond the most: that is how too much shows.
    reading_->bytes.reserve(reading_->draft ? DRAFT_PIECE : max_bytes + 1);
    arm_deadline();
    return {};
}

template <class P>
void DataControlClipboard<P>::take_piece() {
    Reading& reading = *reading_;
    for (;;) {
        std::optional<OsError> failed;
        bool ended = false;
        const std::size_t kept = reading.draft ? 0 : reading.bytes.size();
        const std::size_t room_end = reading.draft ? DRAFT_PIECE : reading.max_bytes + 1;
        reading.bytes.resize_and_overwrite(room_end, [&](char* data, std::size_t room) {
            auto got = read_some(reading.fd.get(), data + kept, room - kept);
            if (!got) {
                failed = got.error();
                return kept;
            }
            ended = *got == 0;
            return kept + *got;
        });
        if (ended) return read_ended(true);
        if (!failed) {
            reading.last_progress = Clock::now();
            if (!reading.draft) {
                if (reading.bytes.size() > reading.max_bytes) return read_ended(false);
                continue;
            }
            const std::string_view piece = reading.bytes;
            if (reading.head.size() < PNG_SIGNATURE_BYTES) {
                reading.head.append(piece.substr(0, PNG_SIGNATURE_BYTES - reading.head.size()));
            }
            reading.taken += piece.size();
            if (reading.taken > reading.max_bytes) return read_ended(false);
            // What came before is in the file only: a copy that cannot
            // be written there is not taken.
            if (auto appended = reading.draft->append(piece); !appended) {
                read_done_ = fail(std::move(appended.error()));
                reading_.reset();
                return;
            }
            continue;
        }
        if (failed->is(EAGAIN)) return;
        read_done_ = fail(AppError::io("Die Wayland-Zwischenablage konnte nicht gelesen werden", *failed));
        reading_.reset();
        return;
    }
}

template <class P>
void DataControlClipboard<P>::read_ended(bool whole) {
    Reading reading = std::move(*reading_);
    reading_.reset();
    if (reading.stage == Reading::Stage::Hint) {
        // A hint that cannot be read counts as set.
        if (!whole || hint_means_secret(reading.bytes)) {
            read_done_ = DesktopContent{DesktopContent::Kind::Secret, {}};
            return;
        }
        auto text = read_text(reading.started);
        if (!text) {
            read_done_ = fail(std::move(text.error()));
        } else if (*text) {
            read_done_ = std::move(**text);
        }
        return;
    }
    if (!whole) {
        read_done_ = DesktopContent{DesktopContent::Kind::Other, {}};
    } else if (reading.draft ? reading.taken == 0 : reading.bytes.empty()) {
        read_done_ = DesktopContent{};
    } else if (reading.stage == Reading::Stage::Text) {
        if (reading.draft) reading.bytes.clear();
        read_done_ = DesktopContent{DesktopContent::Kind::Text, std::move(reading.bytes), std::move(reading.draft)};
    } else {
        // Only what is a PNG by its signature.
        const bool png = is_png(reading.draft ? reading.head : reading.bytes);
        if (reading.draft) reading.bytes.clear();
        read_done_ = DesktopContent{png ? DesktopContent::Kind::Image : DesktopContent::Kind::Other,
                                    png ? std::move(reading.bytes) : std::string(),
                                    png ? std::move(reading.draft) : std::nullopt};
    }
}

// For the other files of the class, which call these.
#define READ_MEMBERS(P) \
    template Result<std::optional<DesktopContent>> DataControlClipboard<P>::read_selection(); \
    template void DataControlClipboard<P>::take_piece(); \
    template void DataControlClipboard<P>::read_ended(bool);
READ_MEMBERS(ExtDataControl)
READ_MEMBERS(WlrDataControl)
#undef READ_MEMBERS

}  // namespace wayland_data_control
