/*
 * Settles which slot a program works on: the argument vector saved at start has its one optional
 * argument checked before it is returned as the name.
 */
#include "command_line.hpp"

#include "slot_name.hpp"
#include "utf8.hpp"

namespace {

char** stored_argv = nullptr;

}  // namespace

void store_argument_vector(char** argv) { stored_argv = argv; }

Result<std::string> parse_command_line(std::string_view tool_label) {
    return parse_argument_vector(tool_label, stored_argv);
}

Result<std::string> parse_argument_vector(std::string_view tool_label, const char* const* argv) {
    const char* first = nullptr;
    // An empty vector ends at argv[0], so argv[1] may be read only when argv[0] is not null.
    if (argv != nullptr && argv[0] != nullptr) first = argv[1];
    if (first != nullptr && argv[2] != nullptr) {
        return fail(AppError::usage("Zu viele Argumente.\nAufruf: " + std::string(tool_label) + " [NAME]"));
    }
    if (first == nullptr) return std::string(DEFAULT_SLOT_NAME);

    const std::string_view name = first;
    // Checked before the name rules, whose message quotes the name by decoding it.
    if (!is_valid_utf8(name)) return fail(AppError::usage("Argumente müssen gültiges UTF-8 enthalten."));
    if (auto valid = validate_slot_name(name); !valid) return fail(std::move(valid.error()));
    return std::string(name);
}
