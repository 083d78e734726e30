#include "desktop_command.hpp"
#include "program_frame.hpp"

int main(int, char** argv) { run_program(DESKTOP_TOOL_LABEL, argv, run_desktop); }
