/*
 * Runs run_term under run_program, which gets the tool's label and argv.
 */
#include "program_frame.hpp"
#include "term_command.hpp"

int main(int, char** argv) { run_program(TERM_TOOL_LABEL, argv, run_term); }
