#include "store_dir.hpp"

#include <cerrno>

#include "sys.hpp"

Result<void> prepare_store_dir(const std::string& store_dir) {
    const auto status = lstat_path(store_dir);
    if (!status && !status.error().is(ENOENT)) {
        return fail(AppError::io("Ablageverzeichnis " + store_dir + " konnte nicht geprüft werden", status.error()));
    }
    if (!status) {
        // Another run may create it between the look and the mkdir; that run
        // wins and this one reports EEXIST rather than guess what is there now.
        if (const auto error = make_directory(store_dir, STORE_DIR_CREATE_MODE)) {
            return fail(AppError::io("Ablageverzeichnis " + store_dir + " konnte nicht erstellt werden", *error));
        }
    } else if (!S_ISDIR(status->st_mode)) {
        return fail(AppError::message(store_dir +
                                      " existiert bereits, ist aber kein Verzeichnis. Aus Sicherheitsgründen wird "
                                      "es nicht verwendet."));
    }
    // Set on every run, so a directory widened by hand is private again.
    if (const auto error = change_mode(store_dir, STORE_DIR_MODE)) {
        return fail(AppError::io("Berechtigungen von " + store_dir + " konnten nicht auf 0700 gesetzt werden", *error));
    }
    return {};
}
