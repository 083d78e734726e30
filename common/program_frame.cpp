#include "program_frame.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "command_line.hpp"
#include "sys.hpp"

namespace {

// A standard descriptor that is closed would otherwise be taken by the next
// file the command opens, and output meant for it would land in that file.
bool open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (is_open(fd)) continue;
        auto null = open_path("/dev/null", O_RDWR);
        if (!null || null->get() != fd) return false;
        static_cast<void>(null->release());  // stays open as that standard descriptor
    }
    return true;
}

[[noreturn]] void out_of_memory() { ::_exit(1); }

}  // namespace

void run_program(std::string_view tool_label, char** argv, Command command) {
    if (!open_standard_descriptors()) ::_exit(1);
    if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) ::_exit(1);
    // Running out of memory outside the input buffer leaves nothing sensible
    // to report; ending at once beats an abort with a core dump.
    std::set_new_handler(out_of_memory);
    store_argument_vector(argv);

    const auto result = command();
    if (result) std::exit(0);

    std::string line(tool_label);
    line += ": ";
    line += error_text(result.error());
    line += '\n';
    // If even this cannot be written there is nowhere left to report it;
    // the exit status still tells.
    static_cast<void>(write_all(2, line));
    std::exit(exit_status(result.error()));
}
