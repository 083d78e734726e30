#include "tmux_buffer.hpp"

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
// before the first comma; the check follows links as tmux's connect does.
Result<void> refuse_foreign_server(const std::string& failed) {
    const std::string_view variable = std::getenv("TMUX");
    const std::string socket(variable.substr(0, variable.find(',')));
    if (socket.empty()) return {};
    const auto status = stat_path(socket);
    // A socket that cannot be looked at is left to tmux, whose complaint
    // says more.
    const uid_t uid = real_user_id();
    if (!status || status->st_uid == uid) return {};
    return fail(AppError::message(failed + ": der tmux-Socket " + visible_text(socket) +
                                  " aus TMUX gehört nicht der aktuellen Benutzer-ID " + std::to_string(uid) +
                                  "; aus Sicherheitsgründen wird er nicht verwendet."));
}

// tmux's first line of complaint, enough to say why in one line.
std::string first_line(std::string_view said) {
    said.remove_prefix(std::min(said.find_first_not_of('\n'), said.size()));
    return visible_text(said.substr(0, said.find('\n')));
}

}  // namespace

Result<void> hand_to_tmux(std::string_view text, const std::string& name) {
    const std::string failed = "Die Ablage '" + name + "' konnte nicht an tmux übergeben werden";
    if (auto own = refuse_foreign_server(failed); !own) return own;

    // Nothing but the slot's bytes may reach our standard output: none here.
    const char* const argv[] = {"tmux", "load-buffer", "-w", "-", nullptr};
    const auto ran = run_fed(argv, text, KEPT_ERROR_BYTES, TMUX_TIMEOUT_MS, failed);
    if (!ran) return fail(ran.error());
    const std::string said = first_line(ran->out);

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
