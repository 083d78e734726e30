/*
 * Runs the receiver inside the program frame, passing argc through a global.
 */
#include "program_frame.hpp"
#include "receiver_command.hpp"

namespace {

int argument_count = 0;

Result<void> run() { return run_receiver(argument_count); }

}  // namespace

int main(int argc, char** argv) {
    argument_count = argc;
    run_program(RECEIVER_TOOL_LABEL, argv, run);
}
