#include "copy_command.hpp"

#include "command_line.hpp"
#include "first_process.hpp"
#include "slot_replace.hpp"
#include "stdin_reader.hpp"
#include "store_location.hpp"

Result<void> run_copy() {
    // First, so that no signal is lost as the first process of a PID
    // namespace, where one at its default action vanishes.
    end_promptly_as_first_process();
    auto name = parse_command_line(COPY_TOOL_LABEL);
    if (!name) return fail(std::move(name.error()));
    // The input is complete before the file system is looked at, so a slot
    // is never written from a pipeline that failed half-way.
    auto content = read_all_stdin();
    if (!content) return fail(std::move(content.error()));
    auto store_dir = locate_store_dir();
    if (!store_dir) return fail(std::move(store_dir.error()));
    return replace_slot(*store_dir, *name, content->bytes());
}
