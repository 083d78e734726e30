#include "desktop_command.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "bridge.hpp"
#include "command_line.hpp"
#include "store_location.hpp"
#include "sys.hpp"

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

Result<DisplayKind> find_display(const std::string& runtime_dir) {
    if (!environment("WAYLAND_DISPLAY").empty()) return DisplayKind::Wayland;
    const std::string xdg_runtime = environment("XDG_RUNTIME_DIR");
    const std::string search = xdg_runtime.empty() ? runtime_dir : xdg_runtime;
    if (const auto socket = wayland_socket(search)) {
        if (xdg_runtime.empty()) ::setenv("XDG_RUNTIME_DIR", search.c_str(), 1);
        ::setenv("WAYLAND_DISPLAY", socket->c_str(), 1);
        return DisplayKind::Wayland;
    }
    if (!environment("DISPLAY").empty()) return DisplayKind::X11;
    return fail(AppError::message("Keine grafische Sitzung gefunden: weder WAYLAND_DISPLAY noch DISPLAY ist gesetzt, "
                                  "und in " + search + " liegt kein Wayland-Socket."));
}

}  // namespace

Result<void> run_desktop() {
    auto name = parse_command_line(DESKTOP_TOOL_LABEL);
    if (!name) return fail(std::move(name.error()));
    auto store_dir = locate_store_dir();
    if (!store_dir) return fail(std::move(store_dir.error()));
    const std::string runtime_dir = store_dir->substr(0, store_dir->rfind('/'));
    auto display = find_display(runtime_dir);
    if (!display) return fail(std::move(display.error()));
    return run_bridge({*display, runtime_dir, std::move(*store_dir), std::move(*name)});
}
