#include "tmux_buffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "child_process.hpp"
#include "sys.hpp"
#include "visible_text.hpp"

namespace {

constexpr std::size_t KEPT_ERROR_BYTES = 512;
// tmux answers within milliseconds. The shell and editor recipes wait for
// vellterm in the user's own shell or editor, so a server that does not
// answer (stopped, or busy for good) must not freeze them.
constexpr int TMUX_TIMEOUT_MS = 3000;

// tmux lets root into every server, and a server into which the slot went
// would show it to its owner: root with a user's $TMUX (sudo -E, su -m)
// would hand its slot to that user. tmux finds the server at the path
// before the first comma. Whoever owns a folder on that path can swap what
// it leads to at any moment, so the path is looked up once: the socket is
// held by a descriptor, checked through it, and tmux is pointed at that
// descriptor, which it inherits, rather than at the path. Links anywhere
// on the path are followed in that one lookup as tmux's connect would
// follow them, and whatever they lead to then stays put: refusing a link
// as the last part would guard nothing more, and would break a $TMUX that
// names its socket through one.
struct PinnedSocket {
    UniqueFd fd;         // none when $TMUX names no path: tmux's own default is left to tmux
    std::string path;    // as $TMUX names it
    std::string handle;  // the name tmux connects to
};

Result<PinnedSocket> pin_own_server(const std::string& failed) {
    const std::string_view variable = std::getenv("TMUX");
    PinnedSocket pinned{UniqueFd(), std::string(variable.substr(0, variable.find(','))), {}};
    if (pinned.path.empty()) return pinned;
    const std::string named = "der tmux-Socket " + visible_text(pinned.path) + " aus TMUX";
    // Only O_PATH opens a socket, and it asks for no permission on it.
    auto fd = open_inherited(pinned.path, O_PATH);
    if (!fd) return fail(AppError::io(failed + ": " + named + " konnte nicht geöffnet werden", fd.error()));
    const auto status = fstat_fd(fd->get());
    if (!status) return fail(AppError::io(failed + ": " + named + " konnte nicht geprüft werden", status.error()));
    const uid_t uid = real_user_id();
    if (status->st_uid != uid) {
        return fail(AppError::message(failed + ": " + named + " gehört nicht der aktuellen Benutzer-ID " +
                                      std::to_string(uid) + "; aus Sicherheitsgründen wird er nicht verwendet."));
    }
    if (!S_ISSOCK(status->st_mode)) {
        return fail(AppError::message(failed + ": " + visible_text(pinned.path) + " aus TMUX ist kein Socket."));
    }
    pinned.handle = "/proc/self/fd/" + std::to_string(fd->get());
    pinned.fd = std::move(*fd);
    return pinned;
}

// tmux's first line of complaint, enough to say why in one line.
std::string first_line(std::string_view said) {
    said.remove_prefix(std::min(said.find_first_not_of('\n'), said.size()));
    return visible_text(said.substr(0, said.find('\n')));
}

}  // namespace

Result<void> hand_to_tmux(std::string_view text, const std::string& name) {
    const std::string failed = "Die Ablage '" + name + "' konnte nicht an tmux übergeben werden";
    const auto server = pin_own_server(failed);
    if (!server) return fail(server.error());

    // Nothing but the slot's bytes may reach our standard output: none here.
    const char* const pinned_argv[] = {"tmux", "-S", server->handle.c_str(), "load-buffer", "-w", "-", nullptr};
    const char* const default_argv[] = {"tmux", "load-buffer", "-w", "-", nullptr};
    const auto ran =
        run_fed(server->handle.empty() ? default_argv : pinned_argv, text, KEPT_ERROR_BYTES, TMUX_TIMEOUT_MS, failed);
    if (!ran) return fail(ran.error());
    // The user knows the socket by the path in $TMUX, not by the descriptor.
    std::string complaint = ran->out;
    if (!server->handle.empty()) {
        for (auto at = complaint.find(server->handle); at != std::string::npos;
             at = complaint.find(server->handle, at + server->path.size())) {
            complaint.replace(at, server->handle.size(), server->path);
        }
    }
    const std::string said = first_line(complaint);

    std::string why;
    if (ran->timed_out) {
        why = "tmux load-buffer hat nicht innerhalb von " + std::to_string(TMUX_TIMEOUT_MS / 1000) +
              " s geantwortet und wurde beendet";
    } else if (ran->status == 0) {
        // tmux 3.3a turns a client away from a server it may not use with
        // "access not allowed" and status 0; a load-buffer that worked says
        // nothing at all.
        if (ran->out.empty()) return {};
        why = "tmux load-buffer meldete trotz Status 0 einen Fehler";
    } else if (ran->status > 0) {
        why = "tmux load-buffer endete mit Status " + std::to_string(ran->status);
    } else {
        why = "tmux load-buffer endete durch Signal " + std::to_string(ran->signal);
    }
    if (!said.empty()) why += " (" + said + ")";
    return fail(AppError::message(failed + ": " + why + "."));
}
