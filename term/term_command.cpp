#include "term_command.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

#include "command_line.hpp"
#include "osc52.hpp"
#include "slot_open.hpp"
#include "slot_push.hpp"
#include "slot_text.hpp"
#include "sys.hpp"
#include "tmux_buffer.hpp"

namespace {

constexpr char TERMINAL_PATH[] = "/dev/tty";

bool is_set(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// The controlling terminal rather than standard output, so that the end
// of a pipeline can reach it.
Result<void> send_to_terminal(const std::string& bytes) {
    auto terminal = open_path(TERMINAL_PATH, O_WRONLY | O_NOCTTY);
    if (!terminal) {
        if (terminal.error().is(ENXIO)) {
            return fail(AppError::message("Es gibt kein steuerndes Terminal (/dev/tty); nichts wurde gesendet."));
        }
        return fail(AppError::io("Das Terminal /dev/tty konnte nicht geöffnet werden", terminal.error()));
    }
    if (const auto error = write_all(terminal->get(), bytes)) {
        return fail(AppError::io("Die Zwischenablage konnte nicht an das Terminal /dev/tty gesendet werden", *error));
    }
    return {};
}

}  // namespace

Result<void> run_term() {
    auto name = parse_command_line(TERM_TOOL_LABEL);
    if (!name) return fail(std::move(name.error()));
    auto slot = open_named_slot(*name, SlotFiles::RegularOnly);
    if (!slot) return fail(std::move(slot.error()));
    // Home through the ssh session when it carries the receiver: any size
    // and any bytes, and no terminal in between.
    if (push_channel_offered()) {
        auto pushed = push_home(*slot, *name);
        if (!pushed) return fail(std::move(pushed.error()));
        // Stored, but not where the user may look for it: a notice, not a
        // failure, since the slot is safe on that host.
        if (pushed->where == PushOutcome::OnTheWay) {
            const std::string line = std::string(TERM_TOOL_LABEL) + ": " + landed_on_the_way(*name, pushed->host);
            static_cast<void>(write_all(2, line + '\n'));
        }
        if (pushed->where != PushOutcome::NoReceiver) return {};
    }
    auto text = read_terminal_text(slot->fd.get(), *name, slot->path);
    if (!text) return fail(std::move(text.error()));

    // tmux is reached through its server, not through the terminal, so it
    // comes first: that also serves a screen running inside tmux.
    if (is_set("TMUX")) return hand_to_tmux(*text, *name);
    const std::string sequence = clipboard_sequence(*text);
    if (is_set("STY")) return send_to_terminal(screen_wrapped(sequence));
    return send_to_terminal(sequence);
}
