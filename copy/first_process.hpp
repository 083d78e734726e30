// vellcopy as the first process of a PID namespace (a container), where a
// termination signal at its default action is ignored.
#pragma once

// Only as the first process of a PID namespace, where the default action
// of the termination signals is to ignore them: from here on they end the
// process at once, with status 128 plus the signal. Elsewhere the default
// action does that already, and nothing is installed.
void end_promptly_as_first_process();
