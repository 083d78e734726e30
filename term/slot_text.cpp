#include "slot_text.hpp"

#include <sys/stat.h>

#include <cstring>

#include "osc52.hpp"
#include "slot_open.hpp"
#include "sys.hpp"
#include "utf8.hpp"

namespace {

AppError too_large(const std::string& name, const std::string& size) {
    return AppError::message("Die Ablage '" + name + "' ist mit " + size +
                             " Bytes zu groß für die Zwischenablage des Terminals (höchstens " +
                             std::to_string(MAX_TERMINAL_TEXT) + " Bytes); nichts wurde gesendet.");
}

}  // namespace

Result<std::string> read_terminal_text(int slot, const std::string& name, const std::string& path) {
    const auto read_failed = [&](const OsError& error) {
        return AppError::io("Die Ablage " + path + " konnte nicht gelesen werden", error);
    };
    const auto status = fstat_fd(slot);
    if (!status) return fail(read_failed(status.error()));
    if (auto refused = refuse_special_file(path, status->st_mode)) return fail(std::move(*refused));
    // A large slot is refused before any of it is read.
    if (S_ISREG(status->st_mode) && static_cast<std::size_t>(status->st_size) > MAX_TERMINAL_TEXT) {
        return fail(too_large(name, std::to_string(status->st_size)));
    }

    // One byte over the bound tells a slot that grew after the look from
    // one that fits, without reading the rest.
    std::string text(MAX_TERMINAL_TEXT + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const auto got = read_some(slot, text.data() + filled, text.size() - filled);
        if (!got) return fail(read_failed(got.error()));
        if (*got == 0) break;
        filled += *got;
    }
    if (filled > MAX_TERMINAL_TEXT) return fail(too_large(name, "mehr als " + std::to_string(MAX_TERMINAL_TEXT)));
    text.resize(filled);

    // Terminals decode the clipboard as UTF-8 text, and some drop a
    // payload that is not; a NUL would end the text in most of them.
    if (!is_valid_utf8(text)) {
        return fail(AppError::message("Die Ablage '" + name +
                                      "' ist kein gültiges UTF-8; das Terminal erhält nur Text, nichts wurde gesendet."));
    }
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
        return fail(AppError::message("Die Ablage '" + name +
                                      "' enthält NUL-Bytes; das Terminal erhält nur Text, nichts wurde gesendet."));
    }
    return text;
}
