#include "tmux_buffer.hpp"

#include <fcntl.h>
#include <sys/wait.h>

#include "child_process.hpp"
#include "sys.hpp"
#include "utf8.hpp"

namespace {

constexpr std::size_t KEPT_ERROR_BYTES = 512;

// tmux's first line of complaint, enough to say why in one line.
std::string first_line(int error_output) {
    std::string said;
    char chunk[256];
    for (;;) {
        const auto got = read_some(error_output, chunk, sizeof chunk);
        if (!got || *got == 0) break;
        if (said.size() < KEPT_ERROR_BYTES) said.append(chunk, *got);
    }
    said = said.substr(0, said.find('\n'));
    if (said.size() > KEPT_ERROR_BYTES) said.resize(KEPT_ERROR_BYTES);
    return to_valid_utf8(said);
}

}  // namespace

Result<void> hand_to_tmux(std::string_view text, const std::string& name) {
    const std::string failed = "Die Ablage '" + name + "' konnte nicht an tmux übergeben werden";
    auto input = make_pipe();
    if (!input) return fail(AppError::io(failed, input.error()));
    auto errors = make_pipe();
    if (!errors) return fail(AppError::io(failed, errors.error()));

    // Nothing but the slot's bytes may reach our standard output: none here.
    auto null = open_path("/dev/null", O_WRONLY);
    if (!null) return fail(AppError::io(failed, null.error()));

    const char* const argv[] = {"tmux", "load-buffer", "-w", "-", nullptr};
    const auto child = spawn_program(argv, input->read.get(), null->get(), errors->write.get());
    if (!child) return fail(spawn_failed("tmux", child.error()));
    input->read.reset();
    errors->write.reset();

    // A tmux that stops reading has failed, and says why below; what it
    // did not take needs no report of its own.
    static_cast<void>(write_all(input->write.get(), text));
    input->write.reset();
    const std::string said = first_line(errors->read.get());
    const auto status = wait_for_child(*child);
    if (!status) return fail(AppError::io(failed, status.error()));
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};

    std::string why = WIFEXITED(*status) ? "tmux load-buffer endete mit Status " + std::to_string(WEXITSTATUS(*status))
                                         : "tmux load-buffer endete durch Signal " + std::to_string(WTERMSIG(*status));
    if (!said.empty()) why += " (" + said + ")";
    return fail(AppError::message(failed + ": " + why + "."));
}
