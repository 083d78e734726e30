// What crosses between the desktop clipboard and the slot, decided from
// content alone, so that neither side ever hears its own echo.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "slot_file.hpp"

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
inline constexpr std::size_t PNG_SIGNATURE_BYTES = 8;
// Whether the content begins with the PNG signature.
[[nodiscard]] bool is_png(std::string_view content);
// The image type whose signature the content begins with (PNG, JPEG, GIF,
// WebP); nothing for any other beginning.
[[nodiscard]] std::optional<std::string_view> image_type(std::string_view content);
// The type to offer the slot under: text when it is UTF-8 without NUL
// bytes; otherwise an image type by its signature, or bytes.
[[nodiscard]] std::string_view offer_type(std::string_view content);

// What the desktop clipboard holds, as far as it came through the bridge:
// the desktop copy the slot took in, known by the slot's version (its file,
// size and change), or our own offer of the slot, kept in the memory it is
// served from. Neither needs a hash of the content, nor a second copy.
class TransferState {
public:
    // A desktop copy, which the slot already holds or not: whether it is to
    // be stored.
    [[nodiscard]] bool take_from_desktop(bool slot_holds_it);
    // The slot, as `version`, now holds the desktop's copy.
    void desktop_in_slot(const SlotVersion& version);
    // The desktop now holds something that does not cross (a secret, an
    // image it is not told, nothing at all), or no longer holds our offer.
    void desktop_holds_other();
    // The slot, as `version`, holds `content`: whether it is to be offered.
    // Only content of the very size of our offer is compared further.
    [[nodiscard]] bool take_from_slot(const SlotVersion& version, std::string_view content) const;
    // The desktop now holds our offer of `content`, which is served from
    // this same memory for as long as the offer stands.
    void offered(std::shared_ptr<const std::string> content);

private:
    std::optional<SlotVersion> in_slot_;
    std::shared_ptr<const std::string> offered_;
};
