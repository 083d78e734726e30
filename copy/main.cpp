/*
 * Starts the copy command through run_program.
 */
#include "copy_command.hpp"
#include "program_frame.hpp"

// run_copy takes no parameters; argv goes only to run_program.
int main(int, char** argv) { run_program(COPY_TOOL_LABEL, argv, run_copy); }
