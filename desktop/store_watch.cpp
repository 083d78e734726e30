#include "store_watch.hpp"

#include <sys/inotify.h>

#include <cerrno>
#include <cstring>

#include "sys.hpp"

namespace {

// The store directory may be made, removed or renamed (either way) at any
// time; each is seen in its parent.
constexpr std::uint32_t RUNTIME_EVENTS =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_DONT_FOLLOW;
// A copy renames its finished file onto the slot; a write in place ends
// with a close.
constexpr std::uint32_t STORE_EVENTS = IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

Result<StoreWatch> StoreWatch::open(const std::string& runtime_dir, const std::string& store_dir,
                                    const std::string& slot_name) {
    StoreWatch watch;
    auto inotify = open_inotify();
    if (!inotify) return fail(AppError::io("inotify konnte nicht eingerichtet werden", inotify.error()));
    watch.inotify_ = std::move(*inotify);
    watch.store_dir_ = store_dir;
    watch.store_name_ = store_dir.substr(store_dir.rfind('/') + 1);
    watch.slot_name_ = slot_name;
    const auto runtime = add_watch(watch.fd(), runtime_dir, RUNTIME_EVENTS);
    if (!runtime) return fail(AppError::io(runtime_dir + " kann nicht beobachtet werden", runtime.error()));
    watch.runtime_watch_ = *runtime;
    if (auto store = watch.watch_store(); !store) return fail(std::move(store.error()));
    return watch;
}

Result<void> StoreWatch::watch_store() {
    // A watch follows the directory, not its name: one renamed away must
    // not be taken for the store any longer.
    unwatch_store();
    const auto store = add_watch(fd(), store_dir_, STORE_EVENTS);
    if (store) {
        store_watch_ = *store;
        return {};
    }
    // Missing, or not (yet) a directory: the watch on its parent reports
    // when it is made.
    if (store.error().is(ENOENT) || store.error().is(ENOTDIR)) return {};
    return fail(AppError::io(store_dir_ + " kann nicht beobachtet werden", store.error()));
}

void StoreWatch::unwatch_store() {
    if (store_watch_ >= 0) remove_watch(fd(), store_watch_);
    store_watch_ = -1;
}

Result<bool> StoreWatch::slot_touched() {
    alignas(struct inotify_event) char buffer[16 * 1024];
    const auto got = read_some(fd(), buffer, sizeof buffer);
    if (!got) return fail(AppError::io("inotify-Ereignisse konnten nicht gelesen werden", got.error()));
    bool touched = false;
    for (std::size_t at = 0; at + sizeof(struct inotify_event) <= *got;) {
        struct inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name_start = buffer + at + sizeof event;
        const std::string_view name(name_start, ::strnlen(name_start, event.len));
        at += sizeof event + event.len;

        if (event.mask & IN_Q_OVERFLOW) {
            touched = true;
        } else if (event.wd == runtime_watch_ && name == store_name_) {
            if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
                unwatch_store();
                continue;
            }
            if (auto store = watch_store(); !store) return fail(std::move(store.error()));
            // The first copy may have stored the slot before the watch
            // began, and a store renamed into place holds one already.
            touched = true;
        } else if (event.wd == store_watch_ && (event.mask & IN_IGNORED)) {
            store_watch_ = -1;  // the directory went away
        } else if (event.wd == store_watch_ && name == slot_name_) {
            touched = true;
        }
    }
    return touched;
}
