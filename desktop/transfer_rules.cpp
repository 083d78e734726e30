#include "transfer_rules.hpp"

#include <algorithm>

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

std::string_view offer_type(std::string_view content) {
    if (is_valid_utf8(content) && content.find('\0') == std::string_view::npos) return "text/plain;charset=utf-8";
    return "application/octet-stream";
}

bool TransferState::is_own_offer(std::string_view content) const {
    return std::any_of(offers_.begin(), offers_.end(), [&](const Offer& offer) { return offer.content == content; });
}

bool TransferState::take_from_desktop(std::string_view content, const std::optional<std::string>& slot) {
    // An offer of ours that is still running may be read back after the
    // slot has moved on; storing it would undo the newer copy.
    const bool store = (!slot || *slot != content) && !is_own_offer(content);
    desktop_ = std::string(content);
    return store;
}

bool TransferState::take_from_slot(std::string_view content) const {
    return !desktop_ || *desktop_ != content;
}

void TransferState::offered(int id, std::string content) {
    desktop_ = content;
    offers_.push_back({id, std::move(content)});
}

void TransferState::offer_ended(int id) {
    std::erase_if(offers_, [&](const Offer& offer) { return offer.id == id; });
}
