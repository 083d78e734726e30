// What crosses between the desktop clipboard and the slot, decided from
// content alone, so that neither side ever hears its own echo.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The MIME type password managers add to content that must not be kept.
inline constexpr std::string_view SECRET_HINT_TYPE = "x-kde-passwordManagerHint";
// Larger content does not cross in either direction: the bridge keeps what
// it offered in memory.
inline constexpr std::size_t MAX_TRANSFER_BYTES = 64 * 1024 * 1024;

// The offered types, one per line as wl-paste --list-types prints them.
[[nodiscard]] std::vector<std::string> split_types(std::string_view listing);
// The text type to read, best first; nothing when no text is offered.
[[nodiscard]] std::optional<std::string> pick_text_type(const std::vector<std::string>& types);
[[nodiscard]] bool has_type(const std::vector<std::string>& types, std::string_view type);
// The hint's value marks the content secret; a trailing line end is allowed.
[[nodiscard]] bool hint_means_secret(std::string_view value);
// The type to offer the slot under: text when it is UTF-8 without NUL bytes.
[[nodiscard]] std::string_view offer_type(std::string_view content);

class TransferState {
public:
    // A desktop copy of `content` while the slot holds `slot` (nothing when
    // missing): whether it is to be stored.
    [[nodiscard]] bool take_from_desktop(std::string_view content, const std::optional<std::string>& slot);
    // The desktop now holds something that does not cross (a secret, an
    // image, nothing at all).
    void desktop_holds_other() { desktop_.reset(); }
    // The slot now holds `content`: whether it is to be offered.
    [[nodiscard]] bool take_from_slot(std::string_view content) const;
    // An offer of ours holding `content` is running as `id`, or has ended.
    void offered(int id, std::string content);
    void offer_ended(int id);

private:
    bool is_own_offer(std::string_view content) const;

    // What the desktop clipboard is known to hold, when it is bridged text.
    std::optional<std::string> desktop_;
    struct Offer {
        int id;
        std::string content;
    };
    std::vector<Offer> offers_;
};
