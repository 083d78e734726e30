#include "transfer_rules.hpp"

#include <algorithm>
#include <utility>

#include "utf8.hpp"

std::vector<std::string> split_types(std::string_view listing) {
    std::vector<std::string> types;
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        if (!line.empty()) types.emplace_back(line);
    }
    return types;
}

bool has_type(const std::vector<std::string>& types, std::string_view type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

std::optional<std::string> pick_text_type(const std::vector<std::string>& types) {
    for (const std::string_view wanted : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"}) {
        if (has_type(types, wanted)) return std::string(wanted);
    }
    for (const std::string& type : types) {
        if (type.starts_with("text/plain")) return type;
    }
    return std::nullopt;
}

bool hint_means_secret(std::string_view value) {
    if (value.ends_with('\n')) value.remove_suffix(1);
    return value == "secret";
}

bool is_png(std::string_view content) { return content.starts_with("\x89PNG\r\n\x1a\n"); }

std::optional<std::string_view> image_type(std::string_view content) {
    if (is_png(content)) return IMAGE_TYPE;
    if (content.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (content.starts_with("GIF87a") || content.starts_with("GIF89a")) return "image/gif";
    if (content.size() >= 12 && content.starts_with("RIFF") && content.substr(8, 4) == "WEBP") return "image/webp";
    return std::nullopt;
}

std::string_view offer_type(std::string_view content) {
    OfferTypeCheck check;
    check.feed(content);
    return check.type();
}

namespace {

// The longest signature that image_type looks at.
constexpr std::size_t SIGNATURE_BYTES = 12;

}  // namespace

void OfferTypeCheck::feed(std::string_view piece) {
    if (head_.size() < SIGNATURE_BYTES) head_.append(piece.substr(0, SIGNATURE_BYTES - head_.size()));
    // Once it cannot be text, the rest of the content decides nothing.
    if (nul_ || !utf8_.valid_so_far()) return;
    utf8_.feed(piece);
    nul_ = piece.find('\0') != std::string_view::npos;
}

std::string_view OfferTypeCheck::type() const {
    // Text first: the GIF and WebP signatures are ASCII, and a text that
    // happens to begin like one stays text. PNG and JPEG begin with bytes
    // that UTF-8 never starts with, so for them the look ends at once.
    if (utf8_.valid() && !nul_) return "text/plain;charset=utf-8";
    return image_type(head_).value_or("application/octet-stream");
}

bool TransferState::take_from_desktop(bool slot_holds_it) {
    offered_.reset();
    in_slot_.reset();
    return !slot_holds_it;
}

void TransferState::desktop_in_slot(const SlotVersion& version) {
    offered_.reset();
    in_slot_ = version;
}

void TransferState::desktop_holds_other() {
    in_slot_.reset();
    offered_.reset();
}

// Another file in the slot is a new copy, even of the same bytes: offering
// it again costs the desktop one selection, and reading the old one back to
// compare would cost a second copy or a hash of the whole content.
bool TransferState::take_from_slot(const SlotVersion& version, const HeldSlot& slot) const {
    if (holds_desktop_copy(version)) return false;
    if (offered_) return !same_bytes(*offered_, slot);
    return true;
}

void TransferState::offered(std::shared_ptr<const HeldSlot> slot) {
    in_slot_.reset();
    offered_ = std::move(slot);
}
