// Serving the slot while the bridge owns CLIPBOARD: every answer is read
// from the slot's file, and a large one goes out a piece at a time (INCR)
// as each requestor takes the last piece, so no requestor ever holds up the
// loop.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "x11_clipboard.hpp"
#include "x11_timing.hpp"

namespace {

// A requestor that takes no piece for this long has stalled or gone.
constexpr std::chrono::milliseconds REQUESTOR_TAKES{5000};

}  // namespace

void X11Clipboard::got_stamp(xcb_timestamp_t time) {
    if (!offering_ || offering_->owner_reply) return;
    xcb_set_selection_owner(connection_, window_, atoms_.clipboard, time);
    // Served from now on; the server's answer tells whether it took.
    content_ = offering_->content;
    content_type_ = offering_->type;
    own_time_ = time;
    owning_ = true;
    owner_ = window_;
    offering_->owner_reply = xcb_get_selection_owner(connection_, atoms_.clipboard).sequence;
    offering_->deadline = Clock::now() + SERVER_ANSWER;
}

void X11Clipboard::got_owner(xcb_window_t owner) {
    offering_.reset();
    // Another owner told of since has taken it from us, which is no failure.
    if (owner == window_ || owner_ != window_) return;
    owning_ = false;
    content_.reset();
    offer_failed_ = AppError::message("Die X11-Zwischenablage auf " + display_ + " ließ sich nicht übernehmen.");
}

void X11Clipboard::answer(const xcb_selection_request_event_t& request) {
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = XCB_ATOM_NONE;
    // Requestors from before ICCCM 2 name no property; the target is it.
    const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
    const bool ours = owning_ && request.selection == atoms_.clipboard && request.owner == window_ &&
                      (request.time == XCB_CURRENT_TIME || not_before(request.time, own_time_));
    if (ours && put_answer(request, property)) notify.property = property;
    xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
}

// Whether the target is served; MULTIPLE is not.
bool X11Clipboard::put_answer(const xcb_selection_request_event_t& request, xcb_atom_t property) {
    // Text under its two names; anything else under its one type.
    const bool text = content_type_ == atoms_.text_plain_utf8;
    if (request.target == atoms_.targets) {
        std::vector<xcb_atom_t> targets = {atoms_.targets, atoms_.timestamp};
        if (text) {
            targets.insert(targets.end(), {atoms_.utf8_string, atoms_.text_plain_utf8});
        } else {
            targets.push_back(content_type_);
        }
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(targets.size()), targets.data());
        return true;
    }
    if (request.target == atoms_.timestamp) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1,
                            &own_time_);
        return true;
    }
    const bool served = text ? request.target == atoms_.utf8_string || request.target == atoms_.text_plain_utf8
                             : request.target == content_type_;
    if (!served) return false;
    if (content_->size() <= max_piece_) {
        // A slot that cannot be read in full is refused, not given short.
        const auto got = read_piece(*content_, 0);
        if (!got || *got != content_->size()) return false;
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                            static_cast<std::uint32_t>(*got), piece_.get());
        return true;
    }
    // The same requestor asking again into the same property starts over.
    std::erase_if(transfers_, [&](const Outgoing& transfer) {
        return transfer.requestor == request.requestor && transfer.property == property;
    });
    // Told of each delete of the property: the sign to put the next piece.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_, request.requestor, XCB_CW_EVENT_MASK, &events);
    const auto size = static_cast<std::uint32_t>(content_->size());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, atoms_.incr, 32, 1, &size);
    transfers_.push_back({request.requestor, property, request.target, content_, 0, false, Clock::now() + REQUESTOR_TAKES});
    return true;
}

void X11Clipboard::next_piece(xcb_window_t requestor, xcb_atom_t property) {
    const auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Outgoing& t) {
        return t.requestor == requestor && t.property == property;
    });
    if (transfer == transfers_.end()) return;
    if (transfer->finished) {
        transfers_.erase(transfer);
        stop_watching(requestor);
        return;
    }
    // The last piece is the empty one.
    const std::size_t count = std::min(max_piece_, transfer->content->size() - transfer->sent);
    const auto got = read_piece(*transfer->content, transfer->sent);
    if (!got || *got != count) {
        // Without its end the requestor's read fails instead of taking a
        // part for the whole.
        transfers_.erase(transfer);
        stop_watching(requestor);
        return;
    }
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, transfer->type, 8,
                        static_cast<std::uint32_t>(count), piece_.get());
    transfer->sent += count;
    transfer->finished = count == 0;
    transfer->deadline = Clock::now() + REQUESTOR_TAKES;
}

SysResult<std::size_t> X11Clipboard::read_piece(const HeldSlot& slot, std::size_t at) {
    if (!piece_) piece_ = std::make_unique_for_overwrite<char[]>(max_piece_);
    return slot.read_at(at, piece_.get(), max_piece_);
}

void X11Clipboard::drop_requestor(xcb_window_t requestor) {
    std::erase_if(transfers_, [&](const Outgoing& transfer) { return transfer.requestor == requestor; });
}

void X11Clipboard::expire_transfers(Clock::time_point now) {
    std::vector<xcb_window_t> stalled;
    for (const Outgoing& transfer : transfers_) {
        if (transfer.deadline <= now) stalled.push_back(transfer.requestor);
    }
    std::erase_if(transfers_, [&](const Outgoing& transfer) { return transfer.deadline <= now; });
    for (const xcb_window_t requestor : stalled) stop_watching(requestor);
}

void X11Clipboard::stop_watching(xcb_window_t requestor) {
    const bool still = std::any_of(transfers_.begin(), transfers_.end(),
                                   [&](const Outgoing& transfer) { return transfer.requestor == requestor; });
    if (still) return;
    // Gone already, the window earns an error event, which changes nothing.
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(connection_, requestor, XCB_CW_EVENT_MASK, &none);
}
