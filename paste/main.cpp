/*
 * Runs the paste command inside the shared program frame.
 */
#include "paste_command.hpp"
#include "program_frame.hpp"

int main(int, char** argv) { run_program(PASTE_TOOL_LABEL, argv, run_paste); }
