// Tells when the slot may have changed, from inotify on the store: no
// polling. The store directory may appear only later (the first vellcopy
// makes it), or be removed, renamed and made again while the bridge runs,
// so its parent is watched for it too.
#pragma once

#include <string>

#include "app_error.hpp"
#include "unique_fd.hpp"

class StoreWatch {
public:
    [[nodiscard]] static Result<StoreWatch> open(const std::string& runtime_dir, const std::string& store_dir,
                                                 const std::string& slot_name);
    int fd() const { return inotify_.get(); }
    // Reads the pending events: whether the slot was replaced or written.
    [[nodiscard]] Result<bool> slot_touched();

private:
    StoreWatch() = default;
    [[nodiscard]] Result<void> watch_store();
    void unwatch_store();

    UniqueFd inotify_;
    std::string store_dir_;
    std::string store_name_;
    std::string slot_name_;
    int runtime_watch_ = -1;
    int store_watch_ = -1;
};
