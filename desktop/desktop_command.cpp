#include "desktop_command.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bridge.hpp"
#include "command_line.hpp"
#include "store_location.hpp"
#include "sys.hpp"
#ifdef VELL_DESKTOP_WAYLAND
#include "wayland_clipboard.hpp"
#endif
#ifdef VELL_DESKTOP_X11
#include "x11_clipboard.hpp"
#endif

namespace {

constexpr int MAX_WAYLAND_SOCKET = 9;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A user service does not always inherit the session's WAYLAND_DISPLAY (the
// compositor has to import it), but the socket is where every client finds
// it: in the runtime directory.
std::optional<std::string> wayland_socket(const std::string& runtime_dir) {
    for (int number = 0; number <= MAX_WAYLAND_SOCKET; ++number) {
        const std::string name = "wayland-" + std::to_string(number);
        const auto status = lstat_path(runtime_dir + '/' + name);
        if (status && S_ISSOCK(status->st_mode)) return name;
    }
    return std::nullopt;
}

std::optional<std::string> find_wayland(const std::string& runtime_dir) {
    if (const std::string named = environment("WAYLAND_DISPLAY"); !named.empty()) return named;
    const std::string xdg_runtime = environment("XDG_RUNTIME_DIR");
    const std::string search = xdg_runtime.empty() ? runtime_dir : xdg_runtime;
    auto socket = wayland_socket(search);
    if (socket && xdg_runtime.empty()) ::setenv("XDG_RUNTIME_DIR", search.c_str(), 1);
    return socket;
}

struct Path {
    std::unique_ptr<ClipboardProtocol> clipboard;
    std::string line;  // for the journal: which path, and what it cannot see
};

// `why`: why X11 serves although there is a Wayland session; empty when
// there is none. `beside_wayland`: a compositor runs in this session.
Result<Path> through_x11([[maybe_unused]] const std::string& display, const std::string& why,
                         [[maybe_unused]] bool beside_wayland) {
    const std::string lead = why.empty() ? "" : why + ' ';
#ifdef VELL_DESKTOP_X11
    auto clipboard = connect_x11(display.c_str(), beside_wayland);
    if (!clipboard) return fail(std::move(clipboard.error()));
    std::string line = lead + (*clipboard)->description();
    return Path{std::move(*clipboard), std::move(line)};
#else
    return fail(AppError::unavailable(lead + "Dieses vellcopy-desktop wurde ohne X11-Unterstützung gebaut."));
#endif
}

// The compositor's own protocol where it has one; otherwise X11, which a
// Wayland session without data-control often has as well (Xwayland).
Result<Path> choose_path(const std::string& runtime_dir, [[maybe_unused]] std::size_t descriptors) {
    const std::string x11 = environment("DISPLAY");
    // Named in the environment even when its socket turns out stale.
    const bool wayland_named = !environment("WAYLAND_DISPLAY").empty();
    const auto wayland = find_wayland(runtime_dir);
    if (!wayland) {
        if (!x11.empty()) return through_x11(x11, "", wayland_named);
        const std::string searched = environment("XDG_RUNTIME_DIR").empty() ? runtime_dir : environment("XDG_RUNTIME_DIR");
        return fail(AppError::unavailable("Keine grafische Sitzung gefunden: weder WAYLAND_DISPLAY noch DISPLAY ist "
                                          "gesetzt, und in " + searched + " liegt kein Wayland-Socket."));
    }
#ifdef VELL_DESKTOP_WAYLAND
    auto joined = connect_wayland(wayland->c_str(), descriptors);
    // A socket left over from an earlier session, in an X11 session now.
    if (!joined && !x11.empty()) return through_x11(x11, error_text(joined.error()) + ';', wayland_named);
    if (!joined) return fail(std::move(joined.error()));
    if (joined->clipboard) {
        std::string line = joined->clipboard->description();
        return Path{std::move(joined->clipboard), std::move(line)};
    }
    const std::string lacking = "Der Wayland-Compositor (" + *wayland + ") bietet " +
                                (joined->lacks_seat ? "data-control, aber keinen Sitz (wl_seat)"
                                                    : "kein data-control-Protokoll");
    // The compositor answered: an X server beside it is its Xwayland, even
    // one too old to say so and with WAYLAND_DISPLAY left out of a user
    // manager's environment.
    const bool beside_wayland = true;
#else
    const std::string lacking = "Dieses vellcopy-desktop wurde ohne Wayland-Unterstützung gebaut";
    const bool beside_wayland = wayland_named;
#endif
    if (x11.empty()) {
        return fail(AppError::unavailable(lacking + ". DISPLAY ist nicht gesetzt; keine Zwischenablage erreichbar."));
    }
    return through_x11(x11, lacking + '.', beside_wayland);
}

}  // namespace

Result<void> run_desktop() {
    auto name = parse_command_line(DESKTOP_TOOL_LABEL);
    if (!name) return fail(std::move(name.error()));
    auto store_dir = locate_store_dir();
    if (!store_dir) return fail(std::move(store_dir.error()));
    const std::string runtime_dir = store_dir->substr(0, store_dir->rfind('/'));
    // Every client may hand the bridge a descriptor to serve; the limit at
    // start (systemd's default soft one is 1,024) is raised as far as it goes.
    auto path = choose_path(runtime_dir, raise_descriptor_limit());
    if (!path) return fail(std::move(path.error()));
    return run_bridge({runtime_dir, std::move(*store_dir), std::move(*name)}, std::move(path->clipboard), path->line);
}
