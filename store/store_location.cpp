#include "store_location.hpp"

#include <fcntl.h>

#include <optional>

#include "sys.hpp"
#include "utf8.hpp"

namespace {

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

AppError unreadable(const OsError& error) {
    return AppError::message(
        "Die aktuelle Benutzer-ID konnte nicht ermittelt werden (/proc/self/status nicht lesbar): " +
        os_error_text(error));
}

AppError bad_uid_format() {
    return AppError::message("Unerwartetes Format der Uid-Zeile in /proc/self/status.");
}

// The first white-space separated field; the text is known to be UTF-8.
std::string_view first_field(std::string_view rest) {
    std::size_t start = 0;
    std::size_t pos = 0;
    bool in_field = false;
    while (pos < rest.size()) {
        const auto decoded = decode_utf8(rest.substr(pos));
        const bool space = is_white_space(decoded->code_point);
        if (!in_field && !space) {
            in_field = true;
            start = pos;
        } else if (in_field && space) {
            return rest.substr(start, pos - start);
        }
        pos += decoded->length;
    }
    return in_field ? rest.substr(start) : std::string_view{};
}

std::optional<std::uint32_t> parse_u32(std::string_view field) {
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

Result<std::string> read_status_file() {
    auto file = open_path(PROC_STATUS_PATH, O_RDONLY);
    if (!file) return fail(unreadable(file.error()));
    std::string content;
    char chunk[4096];
    for (;;) {
        const auto got = read_some(file->get(), chunk, sizeof chunk);
        if (!got) return fail(unreadable(got.error()));
        if (*got == 0) return content;
        content.append(chunk, *got);
    }
}

}  // namespace

Result<std::uint32_t> uid_from_status(std::string_view content) {
    if (!is_valid_utf8(content)) return fail(unreadable(OsError::invalid_utf8()));
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with(UID_LINE_PREFIX)) continue;

        const auto uid = parse_u32(first_field(line.substr(UID_LINE_PREFIX.size())));
        if (!uid) return fail(bad_uid_format());
        return *uid;
    }
    return fail(AppError::message("Keine Uid-Zeile in /proc/self/status gefunden."));
}

Result<std::uint32_t> read_real_uid() {
    auto content = read_status_file();
    if (!content) return fail(std::move(content.error()));
    return uid_from_status(*content);
}

Result<std::string> locate_store_dir() {
    auto uid = read_real_uid();
    if (!uid) return fail(std::move(uid.error()));

    const std::string runtime_dir = std::string(RUNTIME_BASE) + '/' + std::to_string(*uid);
    const auto status = lstat_path(runtime_dir);
    if (!status) {
        return fail(AppError::message("Das Laufzeitverzeichnis " + runtime_dir +
                                      " existiert nicht oder ist nicht zugreifbar (" +
                                      os_error_text(status.error()) + ")."));
    }
    if (!S_ISDIR(status->st_mode)) {
        return fail(AppError::message(runtime_dir +
                                      " ist kein Verzeichnis; das Laufzeitverzeichnis ist nicht sicher verwendbar."));
    }
    if (status->st_uid != *uid) {
        return fail(AppError::message(runtime_dir + " gehört nicht der aktuellen Benutzer-ID " +
                                      std::to_string(*uid) + "; aus Sicherheitsgründen wird es nicht verwendet."));
    }
    return runtime_dir + '/' + std::string(STORE_DIR_NAME);
}
