/*
 * Runs the fetch command under its label in the program frame.
 */
#include "fetch_command.hpp"
#include "program_frame.hpp"

int main(int, char** argv) { run_program(FETCH_TOOL_LABEL, argv, run_fetch); }
