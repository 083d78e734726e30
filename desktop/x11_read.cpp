// Reading the current CLIPBOARD: its targets, the password manager's hint
// and the text, all converted with the time the owner took it, so each
// answer is that owner's or none.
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
constexpr std::size_t MAX_TARGETS_BYTES = 64 * 1024;
constexpr std::size_t MAX_HINT_BYTES = 4096;
// Owners that keep changing are read once they are done.
constexpr int MAX_ATTEMPTS = 3;

}  // namespace

Result<DesktopContent> X11Clipboard::read_selection() {
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        // Whatever was announced so far is what this read sees.
        owner_changed_ = false;
        auto content = read_once();
        if (!content) return fail(std::move(content.error()));
        if (*content && !owner_changed_) return std::move(**content);
    }
    // A change is still pending; dispatch reports it.
    return DesktopContent{DesktopContent::Kind::Other, {}};
}

// Nothing when the owner changed on the way: then every answer may be of
// another selection than the one looked at.
Result<std::optional<DesktopContent>> X11Clipboard::read_once() {
    using Kind = DesktopContent::Kind;
    if (owner_ == XCB_WINDOW_NONE) return std::optional<DesktopContent>(DesktopContent{});
    transfer_ = atoms_.transfers[reads_++ % std::size(atoms_.transfers)];
    if (owner_ == window_) {
        if (!owning_ || content_type_ == atoms_.octet_stream) return std::optional<DesktopContent>({Kind::Other, {}});
        return std::optional<DesktopContent>({Kind::Text, *content_});
    }
    auto listing = convert(atoms_.targets, MAX_TARGETS_BYTES);
    if (!listing) return fail(std::move(listing.error()));
    if (owner_changed_) return std::optional<DesktopContent>{};
    if (!listing->bytes || (listing->type != XCB_ATOM_ATOM && listing->type != atoms_.targets)) {
        return std::optional<DesktopContent>({Kind::Other, {}});
    }
    std::vector<xcb_atom_t> targets(listing->bytes->size() / sizeof(xcb_atom_t));
    std::memcpy(targets.data(), listing->bytes->data(), targets.size() * sizeof(xcb_atom_t));
    auto names = atom_names(targets);
    if (!names) return fail(std::move(names.error()));

    // A hint that cannot be read counts as set.
    if (has_type(*names, SECRET_HINT_TYPE)) {
        auto hint = convert(atoms_.secret_hint, MAX_HINT_BYTES);
        if (!hint) return fail(std::move(hint.error()));
        if (owner_changed_) return std::optional<DesktopContent>{};
        if (!hint->bytes || hint_means_secret(*hint->bytes)) return std::optional<DesktopContent>({Kind::Secret, {}});
    }
    const auto type = pick_text_type(*names);
    if (!type) return std::optional<DesktopContent>({Kind::Other, {}});
    const auto at = std::find(names->begin(), names->end(), *type) - names->begin();
    auto text = convert(targets[static_cast<std::size_t>(at)], MAX_TRANSFER_BYTES);
    if (!text) return fail(std::move(text.error()));
    if (owner_changed_) return std::optional<DesktopContent>{};
    if (!text->bytes) return std::optional<DesktopContent>({Kind::Other, {}});
    if (text->bytes->empty()) return std::optional<DesktopContent>(DesktopContent{});
    return std::optional<DesktopContent>({Kind::Text, std::move(*text->bytes)});
}

Result<X11Clipboard::Converted> X11Clipboard::convert(xcb_atom_t target, std::size_t max_bytes) {
    // A property left by a conversion that gave up would pass for the
    // answer to this one.
    xcb_delete_property(connection_, window_, transfer_);
    xcb_convert_selection(connection_, window_, atoms_.clipboard, target, transfer_, owner_time_);
    // The answer carries the time it was asked with; a late answer to a
    // read that gave up on an earlier owner carries that owner's.
    const xcb_timestamp_t asked = owner_time_;
    auto event = await_event(Clock::now() + OWNER_ANSWER, [&](const xcb_generic_event_t& e) {
        const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
        return (e.response_type & 0x7f) == XCB_SELECTION_NOTIFY && notify.requestor == window_ &&
               notify.selection == atoms_.clipboard && notify.target == target &&
               (notify.property == transfer_ || notify.property == XCB_ATOM_NONE) &&
               (notify.time == asked || notify.time == XCB_CURRENT_TIME);
    }, Until::OwnerChange);
    if (!event) return fail(std::move(event.error()));
    Converted converted;
    if (!*event || reinterpret_cast<const xcb_selection_notify_event_t*>(event->get())->property == XCB_ATOM_NONE) {
        return converted;
    }
    auto bytes = take_property(max_bytes, &converted.type);
    if (!bytes) return fail(std::move(bytes.error()));
    if (converted.type != atoms_.incr) {
        converted.bytes = std::move(*bytes);
        return converted;
    }
    // The INCR property holds a lower bound of the size.
    std::size_t expected = 0;
    if (*bytes && (*bytes)->size() >= 4) {
        std::uint32_t size = 0;
        std::memcpy(&size, (*bytes)->data(), sizeof size);
        expected = size;
    }
    auto whole = read_incr(max_bytes, expected);
    if (!whole) return fail(std::move(whole.error()));
    converted.bytes = std::move(*whole);
    return converted;
}

// Reads and deletes the transfer property; the delete is what an INCR
// owner waits for. Nothing when it holds more than `max_bytes`.
Result<std::optional<std::string>> X11Clipboard::take_property(std::size_t max_bytes, xcb_atom_t* type) {
    const auto words = static_cast<std::uint32_t>(max_bytes / 4 + 1);
    auto reply = await_reply(
        xcb_get_property(connection_, 1, window_, transfer_, XCB_GET_PROPERTY_TYPE_ANY, 0, words).sequence);
    if (!reply) return fail(std::move(reply.error()));
    auto* property = static_cast<xcb_get_property_reply_t*>(*reply);
    std::optional<std::string> bytes;
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(property));
    if (property->bytes_after == 0 && length <= max_bytes) {
        bytes.emplace(static_cast<const char*>(xcb_get_property_value(property)), length);
    } else {
        // The server deletes only what was read whole.
        xcb_delete_property(connection_, window_, transfer_);
    }
    *type = property->type;
    std::free(property);
    return bytes;
}

Result<std::optional<std::string>> X11Clipboard::read_incr(std::size_t max_bytes, std::size_t expected) {
    std::string whole;
    whole.reserve(std::min(expected, max_bytes));
    for (;;) {
        auto event = await_event(Clock::now() + NEXT_PIECE, [&](const xcb_generic_event_t& e) {
            const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(e);
            return (e.response_type & 0x7f) == XCB_PROPERTY_NOTIFY && notify.window == window_ &&
                   notify.atom == transfer_ && notify.state == XCB_PROPERTY_NEW_VALUE;
        }, Until::OwnerChange);
        if (!event) return fail(std::move(event.error()));
        if (!*event) return std::optional<std::string>{};
        xcb_atom_t type = XCB_ATOM_NONE;
        auto piece = take_property(max_bytes - whole.size(), &type);
        if (!piece) return fail(std::move(piece.error()));
        // Too much: the owner is left to notice that nobody takes the rest.
        if (!*piece) return std::optional<std::string>{};
        if ((*piece)->empty()) return std::optional<std::string>(std::move(whole));
        whole += **piece;
    }
}

Result<std::vector<std::string>> X11Clipboard::atom_names(const std::vector<xcb_atom_t>& atoms) {
    std::vector<std::pair<xcb_atom_t, unsigned int>> asked;
    for (const xcb_atom_t atom : atoms) {
        if (atom != XCB_ATOM_NONE && !names_.contains(atom)) {
            asked.emplace_back(atom, xcb_get_atom_name(connection_, atom).sequence);
            names_[atom];
        }
    }
    for (std::size_t i = 0; i < asked.size(); ++i) {
        // An owner may list an atom that does not exist; it names nothing.
        bool refused = false;
        auto reply = await_reply(asked[i].second, &refused);
        if (!reply) {
            for (std::size_t j = i; j < asked.size(); ++j) names_.erase(asked[j].first);
            return fail(std::move(reply.error()));
        }
        if (refused) continue;
        auto* name = static_cast<xcb_get_atom_name_reply_t*>(*reply);
        names_[asked[i].first].assign(xcb_get_atom_name_name(name),
                                      static_cast<std::size_t>(xcb_get_atom_name_name_length(name)));
        std::free(name);
    }
    std::vector<std::string> names;
    for (const xcb_atom_t atom : atoms) names.push_back(atom == XCB_ATOM_NONE ? std::string() : names_[atom]);
    return names;
}
