#include "desktop_clipboard.hpp"

#include <fcntl.h>

#include <string>
#include <vector>

#include "child_process.hpp"
#include "sys.hpp"
#include "transfer_rules.hpp"

namespace {

constexpr int TOOL_TIMEOUT_MS = 5000;
constexpr std::size_t MAX_TYPE_LISTING = 64 * 1024;

// Reads one type of the current selection; nothing when the selection went
// away meanwhile or the owner offered nothing.
Result<std::optional<std::string>> read_type(const std::string& type, std::size_t max_bytes) {
    const char* const argv[] = {"wl-paste", "--no-newline", "--type", type.c_str(), nullptr};
    auto read = run_captured(argv, -1, max_bytes, TOOL_TIMEOUT_MS);
    if (!read) return fail(std::move(read.error()));
    if (read->status != 0 || read->truncated) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(read->out));
}

// The types the current selection offers; none when there is no selection
// at all, which wl-paste reports as a failure.
Result<std::vector<std::string>> list_types() {
    const char* const argv[] = {"wl-paste", "--list-types", nullptr};
    auto listing = run_captured(argv, -1, MAX_TYPE_LISTING, TOOL_TIMEOUT_MS);
    if (!listing) return fail(std::move(listing.error()));
    if (listing->status != 0) return std::vector<std::string>{};
    return split_types(listing->out);
}

// wl-paste 2.1.0 does not tell a watch command about the hint, so it is
// read as a type of its own. A hint that cannot be read counts as set.
Result<bool> marked_secret(const std::vector<std::string>& types) {
    if (!has_type(types, SECRET_HINT_TYPE)) return false;
    auto hint = read_type(std::string(SECRET_HINT_TYPE), 4096);
    if (!hint) return fail(std::move(hint.error()));
    return !*hint || hint_means_secret(**hint);
}

}  // namespace

Result<pid_t> start_wayland_watch(int notify) {
    // wc reads the whole selection, so its owner is never cut off by a
    // closed pipe, and prints one line: the notification.
    const char* const argv[] = {"wl-paste", "--watch", "wc", "-c", nullptr};
    const auto pid = spawn_program(argv, -1, notify);
    if (!pid) return fail(spawn_failed(argv[0], pid.error()));
    return *pid;
}

Result<DesktopContent> read_wayland_clipboard() {
    auto types = list_types();
    if (!types) return fail(std::move(types.error()));
    if (types->empty()) return DesktopContent{};

    auto secret = marked_secret(*types);
    if (!secret) return fail(std::move(secret.error()));
    if (*secret) return DesktopContent{DesktopContent::Kind::Secret, {}};
    const auto type = pick_text_type(*types);
    if (!type) return DesktopContent{DesktopContent::Kind::Other, {}};
    auto text = read_type(*type, MAX_TRANSFER_BYTES);
    if (!text) return fail(std::move(text.error()));
    if (!*text) return DesktopContent{DesktopContent::Kind::Other, {}};

    // Each wl-paste reads the selection of its own moment: a password
    // manager's copy between the look and the read would hand over its
    // secret as the text of the selection looked at. The same types and no
    // secret after the read show that nothing came between; a change that
    // did is reported by the watch and read on its own.
    auto after = list_types();
    if (!after) return fail(std::move(after.error()));
    if (*after != *types) return DesktopContent{DesktopContent::Kind::Other, {}};
    secret = marked_secret(*after);
    if (!secret) return fail(std::move(secret.error()));
    if (*secret) return DesktopContent{DesktopContent::Kind::Secret, {}};
    if ((*text)->empty()) return DesktopContent{};
    return DesktopContent{DesktopContent::Kind::Text, std::move(**text)};
}

Result<pid_t> offer_on_desktop(DisplayKind display, int content_file, std::string_view type) {
    const std::string wayland_type(type);
    const char* x11_type = type.starts_with("text/") ? "UTF8_STRING" : wayland_type.c_str();
    // Both stay in the foreground, so each offer is a child of the bridge
    // that ends, and is reaped, when the desktop has something newer.
    const char* const wl_copy[] = {"wl-copy", "--foreground", "--type", wayland_type.c_str(), nullptr};
    const char* const xclip[] = {"xclip", "-selection", "clipboard", "-quiet", "-t", x11_type, nullptr};
    const char* const* argv = display == DisplayKind::Wayland ? wl_copy : xclip;
    // xclip in the foreground talks about every paste it serves.
    UniqueFd quiet;
    if (display == DisplayKind::X11) {
        auto null = open_path("/dev/null", O_WRONLY);
        if (!null) return fail(AppError::io("/dev/null konnte nicht geöffnet werden", null.error()));
        quiet = std::move(*null);
    }
    const auto pid = spawn_program(argv, content_file, quiet.get(), quiet.get());
    if (!pid) return fail(spawn_failed(argv[0], pid.error()));
    return *pid;
}
