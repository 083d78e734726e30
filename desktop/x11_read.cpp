// Reading the current CLIPBOARD: its targets, the password manager's hint
// and the text, all converted with the time the owner took it, so each
// answer is that owner's or none. Every step is a state of the loop: an
// owner that trickles, stalls or floods holds up only its own read.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "transfer_rules.hpp"
#include "x11_clipboard.hpp"
#include "x11_timing.hpp"

namespace {

// An owner that answers later than this is taken to have none.
constexpr std::chrono::milliseconds OWNER_ANSWER{3000};
// An INCR transfer whose next piece takes longer than this has stalled.
constexpr std::chrono::milliseconds NEXT_PIECE{3000};
// And one that trickles is given up after this long in all.
constexpr std::chrono::milliseconds WHOLE_READ{30000};
constexpr std::size_t MAX_TARGETS_BYTES = 64 * 1024;
constexpr std::size_t MAX_HINT_BYTES = 4096;
// Targets whose names are asked for, one at a time, when none is a known
// text type: an owner may list thousands of atoms with huge names.
constexpr std::size_t MAX_NAMES_ASKED = 64;

}  // namespace

Result<std::optional<DesktopContent>> X11Clipboard::read_selection() {
    using Kind = DesktopContent::Kind;
    cancel_read();
    if (owner_ == XCB_WINDOW_NONE) return std::optional<DesktopContent>(DesktopContent{});
    if (owner_ == window_) {
        if (!owning_ || content_type_ != atoms_.text_plain_utf8) return std::optional<DesktopContent>({Kind::Other, {}});
        // Our own offer, as the slot it is served from holds it.
        std::string bytes(content_->size(), '\0');
        const auto got = content_->read_at(0, bytes.data(), bytes.size());
        if (!got || *got != bytes.size()) return std::optional<DesktopContent>({Kind::Other, {}});
        return std::optional<DesktopContent>({Kind::Text, std::move(bytes)});
    }
    transfer_ = atoms_.transfers[reads_++ % std::size(atoms_.transfers)];
    incoming_.emplace();
    incoming_->started = Clock::now();
    // An owner that this bridge gave up on may still be waiting to send
    // its next INCR piece, and sends it on any delete of its property: into
    // a window of its own read, which is gone by then.
    incoming_->window = xcb_generate_id(connection_);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection_, 0, incoming_->window, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    convert(atoms_.targets, MAX_TARGETS_BYTES);
    return std::optional<DesktopContent>{};
}

void X11Clipboard::cancel_read() {
    if (incoming_) {
        if (incoming_->property_reply) xcb_discard_reply(connection_, *incoming_->property_reply);
        if (incoming_->name_reply) xcb_discard_reply(connection_, *incoming_->name_reply);
    }
    drop_incoming();
    read_done_.reset();
}

void X11Clipboard::drop_incoming() {
    if (!incoming_) return;
    xcb_destroy_window(connection_, incoming_->window);
    incoming_.reset();
}

void X11Clipboard::step_deadline(std::chrono::milliseconds step) {
    incoming_->deadline = std::min(Clock::now() + step, incoming_->started + WHOLE_READ);
}

void X11Clipboard::convert(xcb_atom_t target, std::size_t max_bytes) {
    Incoming& read = *incoming_;
    // A property left by a conversion that gave up would pass for the
    // answer to this one.
    xcb_delete_property(connection_, read.window, transfer_);
    xcb_convert_selection(connection_, read.window, atoms_.clipboard, target, transfer_, owner_time_);
    read.target = target;
    // The answer carries the time it was asked with; a late answer to a
    // read that gave up on an earlier owner carries that owner's.
    read.asked = owner_time_;
    read.max_bytes = max_bytes;
    read.answered = false;
    read.incr = false;
    read.piece_waiting = false;
    read.bytes.clear();
    read.draft.reset();
    read.taken = 0;
    read.head.clear();
    step_deadline(OWNER_ANSWER);
}

void X11Clipboard::got_notify(const xcb_selection_notify_event_t& notify) {
    if (!incoming_ || incoming_->stage == Incoming::Stage::Names || incoming_->answered) return;
    const Incoming& read = *incoming_;
    if (notify.requestor != read.window || notify.selection != atoms_.clipboard || notify.target != read.target ||
        (notify.property != transfer_ && notify.property != XCB_ATOM_NONE) ||
        (notify.time != read.asked && notify.time != XCB_CURRENT_TIME)) {
        return;
    }
    if (notify.property == XCB_ATOM_NONE) return converted(std::nullopt, XCB_ATOM_NONE);
    incoming_->answered = true;
    take_property();
}

// Reads and deletes the transfer property; the delete is what an INCR
// owner waits for.
void X11Clipboard::take_property() {
    Incoming& read = *incoming_;
    const std::size_t room = read.max_bytes - (read.draft ? read.taken : read.bytes.size());
    const auto words = static_cast<std::uint32_t>(room / 4 + 1);
    read.property_reply =
        xcb_get_property(connection_, 1, read.window, transfer_, XCB_GET_PROPERTY_TYPE_ANY, 0, words).sequence;
    step_deadline(read.incr ? NEXT_PIECE : OWNER_ANSWER);
}

void X11Clipboard::got_new_piece() {
    if (!incoming_ || !incoming_->answered) return;
    // Events are handled before replies: the owner's first piece may be
    // seen before the reply that says INCR, and the owner sends it only
    // once.
    if (incoming_->property_reply) {
        incoming_->piece_waiting = true;
        return;
    }
    if (incoming_->incr) take_property();
}

void X11Clipboard::got_property(const xcb_get_property_reply_t& property) {
    Incoming& read = *incoming_;
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(&property));
    const char* value = static_cast<const char*>(xcb_get_property_value(&property));
    if (property.bytes_after != 0 || length > read.max_bytes - (read.draft ? read.taken : read.bytes.size())) {
        // The server deletes only what was read whole. Too much: the owner
        // is left to notice that nobody takes the rest.
        xcb_delete_property(connection_, read.window, transfer_);
        return converted(std::nullopt, XCB_ATOM_NONE);
    }
    if (!read.incr) {
        if (property.type != atoms_.incr) return converted(std::string(value, length), property.type);
        // The INCR property holds a lower bound of the size.
        read.incr = true;
        // Without a draft (none asked for, or the store cannot take one
        // now), the bridge stores the bytes at the end and reports why not.
        if ((read.stage == Incoming::Stage::Text || read.stage == Incoming::Stage::Image) && !store_dir_.empty()) {
            if (auto draft = SlotDraft::begin(store_dir_, slot_name_)) read.draft.emplace(std::move(*draft));
        }
        if (length >= 4 && !read.draft) {
            std::uint32_t size = 0;
            std::memcpy(&size, value, sizeof size);
            read.bytes.reserve(std::min<std::size_t>(size, read.max_bytes));
        }
    } else if (length == 0) {
        return converted(std::move(read.bytes), property.type);
    } else if (read.draft) {
        const std::string_view piece(value, length);
        if (read.head.size() < PNG_SIGNATURE_BYTES) read.head.append(piece.substr(0, PNG_SIGNATURE_BYTES - read.head.size()));
        read.taken += length;
        // What came before is in the file only: a copy that cannot be
        // written there is not taken.
        if (auto appended = read.draft->append(piece); !appended) {
            drop_incoming();
            read_done_ = fail(std::move(appended.error()));
            return;
        }
    } else {
        read.bytes.append(value, length);
    }
    step_deadline(NEXT_PIECE);
    if (std::exchange(read.piece_waiting, false)) take_property();
}

void X11Clipboard::converted(std::optional<std::string> bytes, xcb_atom_t type) {
    using Kind = DesktopContent::Kind;
    Incoming& read = *incoming_;
    switch (read.stage) {
        case Incoming::Stage::Targets: {
            if (!bytes || (type != XCB_ATOM_ATOM && type != atoms_.targets)) return read_ended({Kind::Other, {}});
            read.targets.resize(bytes->size() / sizeof(xcb_atom_t));
            std::memcpy(read.targets.data(), bytes->data(), read.targets.size() * sizeof(xcb_atom_t));
            // A hint that cannot be read counts as set.
            if (std::find(read.targets.begin(), read.targets.end(), atoms_.secret_hint) != read.targets.end()) {
                read.stage = Incoming::Stage::Hint;
                return convert(atoms_.secret_hint, MAX_HINT_BYTES);
            }
            return choose_text();
        }
        case Incoming::Stage::Hint:
            if (!bytes || hint_means_secret(*bytes)) return read_ended({Kind::Secret, {}});
            return choose_text();
        case Incoming::Stage::Names:
            return read_ended({Kind::Other, {}});
        case Incoming::Stage::Text:
            if (!bytes) return read_ended({Kind::Other, {}});
            if (read.draft ? read.taken == 0 : bytes->empty()) return read_ended({});
            return read_ended({Kind::Text, std::move(*bytes), std::move(read.draft)});
        case Incoming::Stage::Image:
            // Only what is a PNG by its signature.
            if (!bytes || !is_png(read.draft ? read.head : *bytes)) return read_ended({Kind::Other, {}});
            return read_ended({Kind::Image, std::move(*bytes), std::move(read.draft)});
    }
}

// The best text type among the targets, from the names known to the
// bridge; only when none is among them, the names of the others are asked
// for, one at a time and only as many as a fixed number.
void X11Clipboard::choose_text() {
    Incoming& read = *incoming_;
    if (read.stage != Incoming::Stage::Names) {
        const std::pair<xcb_atom_t, const char*> known[] = {
            {atoms_.text_plain_utf8, "text/plain;charset=utf-8"}, {atoms_.utf8_string, "UTF8_STRING"},
            {atoms_.text_plain, "text/plain"}, {atoms_.text, "TEXT"}, {XCB_ATOM_STRING, "STRING"}};
        std::vector<std::string> names;
        for (const xcb_atom_t target : read.targets) {
            const auto found = std::find_if(std::begin(known), std::end(known), [&](const auto& k) { return k.first == target; });
            if (found != std::end(known)) names.emplace_back(found->second);
        }
        if (const auto type = pick_text_type(names)) {
            const auto at = std::find_if(std::begin(known), std::end(known), [&](const auto& k) { return *type == k.second; });
            read.stage = Incoming::Stage::Text;
            return convert(at->first, MAX_TRANSFER_BYTES);
        }
        read.stage = Incoming::Stage::Names;
    }
    while (read.names_asked < read.targets.size() && read.names_asked < MAX_NAMES_ASKED) {
        const xcb_atom_t target = read.targets[read.names_asked];
        if (target == XCB_ATOM_NONE || target == atoms_.targets || target == atoms_.timestamp ||
            target == atoms_.secret_hint || std::find(std::begin(atoms_.images), std::end(atoms_.images), target) !=
                                                std::end(atoms_.images)) {
            ++read.names_asked;
            continue;
        }
        read.name_reply = xcb_get_atom_name(connection_, target).sequence;
        step_deadline(OWNER_ANSWER);
        return;
    }
    // No text under any name: a PNG, if there is one, is the copy.
    if (std::find(read.targets.begin(), read.targets.end(), atoms_.images[0]) != read.targets.end()) {
        read.stage = Incoming::Stage::Image;
        return convert(atoms_.images[0], MAX_TRANSFER_BYTES);
    }
    read_ended({DesktopContent::Kind::Other, {}});
}

void X11Clipboard::got_name(const xcb_get_atom_name_reply_t* name) {
    Incoming& read = *incoming_;
    const xcb_atom_t target = read.targets[read.names_asked++];
    if (name) {
        const std::string_view text(xcb_get_atom_name_name(name), static_cast<std::size_t>(xcb_get_atom_name_name_length(name)));
        if (pick_text_type({std::string(text)})) {
            read.stage = Incoming::Stage::Text;
            return convert(target, MAX_TRANSFER_BYTES);
        }
    }
    choose_text();
}

void X11Clipboard::read_ended(DesktopContent content) {
    drop_incoming();
    read_done_ = std::move(content);
}
