// What crosses between the desktop clipboard and the slot, decided from
// content alone, so that neither side ever hears its own echo.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The MIME type password managers add to content that must not be kept.
inline constexpr std::string_view SECRET_HINT_TYPE = "x-kde-passwordManagerHint";
// Larger content does not cross in either direction: the bridge keeps what
// it offered in memory.
inline constexpr std::size_t MAX_TRANSFER_BYTES = 64 * 1024 * 1024;

// Types listed one per line.
[[nodiscard]] std::vector<std::string> split_types(std::string_view listing);
// The text type to read, best first; nothing when no text is offered.
[[nodiscard]] std::optional<std::string> pick_text_type(const std::vector<std::string>& types);
[[nodiscard]] bool has_type(const std::vector<std::string>& types, std::string_view type);
// The hint's value marks the content secret; a trailing line end is allowed.
[[nodiscard]] bool hint_means_secret(std::string_view value);
// The one image type that a desktop copy without text is taken in.
inline constexpr std::string_view IMAGE_TYPE = "image/png";
// Whether the content begins with the PNG signature.
[[nodiscard]] bool is_png(std::string_view content);
// The image type whose signature the content begins with (PNG, JPEG, GIF,
// WebP); nothing for any other beginning.
[[nodiscard]] std::optional<std::string_view> image_type(std::string_view content);
// The type to offer the slot under: text when it is UTF-8 without NUL
// bytes; otherwise an image type by its signature, or bytes.
[[nodiscard]] std::string_view offer_type(std::string_view content);

// Content known by its length and a hash of it: the bridge has to tell
// whether two copies are the same without keeping a second one of 64 MiB.
struct Fingerprint {
    std::size_t size = 0;
    std::size_t hash = 0;
    bool operator==(const Fingerprint&) const = default;
};
[[nodiscard]] Fingerprint fingerprint(std::string_view content);

class TransferState {
public:
    // A desktop copy of `content`, which the slot already holds or not:
    // whether it is to be stored.
    [[nodiscard]] bool take_from_desktop(std::string_view content, bool slot_holds_it);
    // The desktop now holds something that does not cross (a secret, an
    // image, nothing at all), or no longer holds our offer.
    void desktop_holds_other();
    // The slot now holds `content`: whether it is to be offered. Only
    // content of the very size known on the desktop is compared further.
    [[nodiscard]] bool take_from_slot(std::string_view content) const;
    // The desktop now holds our offer of `content`, which is served from
    // this same memory for as long as the offer stands.
    void offered(std::shared_ptr<const std::string> content);

private:
    // What the desktop clipboard is known to hold, when it is bridged: a
    // desktop copy by its fingerprint, or our own offer itself.
    std::optional<Fingerprint> desktop_;
    std::shared_ptr<const std::string> offered_;
};
