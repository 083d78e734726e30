#include "push_limits.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "sys.hpp"

Clock::duration push_time_limit(std::uint64_t size) {
    // Whole MiB only: 1.5 MiB get 61 seconds.
    return std::chrono::minutes(1) + std::chrono::seconds(size >> 20);
}

Clock::time_point wait_deadline(Wait wait, const WaitTimes& times) {
    switch (wait) {
        case Wait::Request: return std::min(times.since + REQUEST_WAIT, times.limit);
        case Wait::Rest: return times.since + RELAY_IDLE_LIMIT;
        case Wait::Answer: return std::min(times.last + IDLE_LIMIT, times.limit);
        case Wait::Agent: return times.last + RELAY_IDLE_LIMIT;
        case Wait::Onward: return times.since + ONWARD_ANSWER_WAIT;
        case Wait::Push: return std::min(times.last + IDLE_LIMIT, times.limit);
    }
    return times.since;
}

std::string crowded_refusal() {
    return "Der Empfänger bedient schon " + std::to_string(MAX_SESSIONS) +
           " Verbindungen; versuchen Sie es gleich noch einmal.";
}

std::optional<std::string> refuse_push_size(const std::string& name, std::uint64_t size, std::uint64_t held) {
    if (size > MAX_HELD_BYTES) {
        return "Die Ablage '" + name + "' ist mit " + std::to_string(size) +
               " Bytes größer, als der Empfänger annimmt (höchstens " + std::to_string(MAX_HELD_BYTES) + " Bytes).";
    }
    // Needs held within the cap, or the unsigned difference wraps.
    if (size > MAX_HELD_BYTES - held) {
        return "Der Empfänger nimmt gerade andere Ablagen mit " + std::to_string(held) +
               " Bytes an; für die Ablage '" + name + "' mit " + std::to_string(size) +
               " Bytes ist erst danach Platz (höchstens " + std::to_string(MAX_HELD_BYTES) + " Bytes zugleich).";
    }
    return std::nullopt;
}

std::uint64_t runtime_floor(std::uint64_t file_system_size) {
    return std::max(file_system_size / 4, MIN_RUNTIME_FLOOR);
}

std::uint64_t slots_cap(std::uint64_t file_system_size) { return file_system_size / 2; }

Result<StoreRoom> measure_store_room(const std::string& store_dir, const std::string& name) {
    StoreRoom room;
    room.runtime_dir = store_dir.substr(0, store_dir.rfind('/'));
    const auto measured = file_system_room(room.runtime_dir);
    if (!measured) {
        return fail(AppError::io("Der freie Platz im Laufzeitordner " + room.runtime_dir + " konnte nicht geprüft werden",
                                 measured.error()));
    }
    room.size = measured->size;
    room.available = measured->available;
    // A store not made yet holds no slot.
    const auto names = folder_names(store_dir);
    if (!names && !names.error().is(ENOENT)) {
        return fail(AppError::io("Ablageverzeichnis " + store_dir + " konnte nicht gelesen werden", names.error()));
    }
    for (const std::string& entry : names ? *names : std::vector<std::string>{}) {
        // Temporary files have a leading dot, as no slot name has.
        if (entry.starts_with('.') || entry == name) continue;
        const auto status = lstat_path(store_dir + '/' + entry);
        if (status && S_ISREG(status->st_mode)) room.slots += static_cast<std::uint64_t>(status->st_size);
    }
    return room;
}

std::optional<std::string> refuse_push_room(const StoreRoom& room, const std::string& name, std::uint64_t size,
                                            std::uint64_t held, std::uint64_t pending) {
    const std::uint64_t floor = runtime_floor(room.size);
    if (room.available < floor || room.available - floor < pending || room.available - floor - pending < size) {
        return "Für die Ablage '" + name + "' mit " + std::to_string(size) + " Bytes ist im Laufzeitordner " +
               room.runtime_dir + " kein Platz: frei sind " + std::to_string(room.available) + " Bytes, davon " +
               std::to_string(pending) + " Bytes für laufende Ablagen vorgemerkt, und " + std::to_string(floor) +
               " Bytes bleiben den Programmen dort vorbehalten.";
    }
    const std::uint64_t cap = slots_cap(room.size);
    if (room.slots > cap || held > cap - room.slots || size > cap - room.slots - held) {
        return "Die Ablagen belegen schon " + std::to_string(room.slots) + " Bytes und laufende Ablagen weitere " +
               std::to_string(held) + " Bytes; mit der Ablage '" + name + "' mit " + std::to_string(size) +
               " Bytes wären es mehr als die " + std::to_string(cap) + " Bytes (die Hälfte des Laufzeitordners " +
               room.runtime_dir + "), die der Empfänger insgesamt annimmt.";
    }
    return std::nullopt;
}

std::vector<std::string> refused_slot_names(std::string_view list) {
    std::vector<std::string> names;
    while (!list.empty()) {
        const std::size_t end = std::min(list.find_first_of(" ,"), list.size());
        if (end > 0) names.emplace_back(list.substr(0, end));
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return names;
}

std::optional<std::string> refuse_listed(const std::vector<std::string>& refused, const std::string& name) {
    if (std::find(refused.begin(), refused.end(), name) == refused.end()) return std::nullopt;
    return "Die Ablage '" + name + "' nimmt der Empfänger nicht an: " + REFUSE_VARIABLE + " schließt sie aus.";
}

std::optional<std::string> refuse_hidden(const std::vector<std::string>& hidden, const std::string& name) {
    if (std::find(hidden.begin(), hidden.end(), name) == hidden.end()) return std::nullopt;
    return "Die Ablage '" + name + "' gibt der Empfänger nicht heraus: " + HIDE_VARIABLE + " schließt sie aus.";
}
