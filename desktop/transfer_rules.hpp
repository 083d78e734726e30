// What crosses between the desktop clipboard and the slot, decided from
// content alone, so that neither side ever hears its own echo.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "slot_file.hpp"
#include "utf8.hpp"

// The MIME type password managers add to content that must not be kept.
inline constexpr std::string_view SECRET_HINT_TYPE = "x-kde-passwordManagerHint";
// Larger content does not cross in either direction: a desktop copy is held
// in memory, or in a draft of the slot, until it has all come in.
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
// The same rule, decided as the content is read piece by piece.
class OfferTypeCheck {
public:
    void feed(std::string_view piece);
    [[nodiscard]] std::string_view type() const;

private:
    Utf8Check utf8_;
    bool nul_ = false;
    // As much of the beginning as the image signatures need.
    std::string head_;
};

// What the desktop clipboard holds, as far as it came through the bridge:
// the desktop copy the slot took in, known by the slot's version (its file,
// size and change), or our own offer of the slot, held open as the file it
// is served from. Neither needs a hash of the content, nor a copy of it.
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
    // The slot, as `version`, is `slot`: whether it is to be offered. Only
    // a slot of the very size of our offer is read further, and compared.
    [[nodiscard]] bool take_from_slot(const SlotVersion& version, const HeldSlot& slot) const;
    // The same decision in its two parts, for a caller that reads the slot
    // anyway: whether the slot, as `version`, is the desktop copy it took
    // in (never offered back), and our offer that the desktop holds, if any
    // (a slot of the same bytes is not offered again).
    [[nodiscard]] bool holds_desktop_copy(const SlotVersion& version) const { return in_slot_ && *in_slot_ == version; }
    [[nodiscard]] const HeldSlot* standing_offer() const { return offered_.get(); }
    // The desktop now holds our offer of `slot`, which is served from that
    // same file for as long as the offer stands.
    void offered(std::shared_ptr<const HeldSlot> slot);

private:
    std::optional<SlotVersion> in_slot_;
    std::shared_ptr<const HeldSlot> offered_;
};
