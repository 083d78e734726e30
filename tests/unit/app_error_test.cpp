/*
 * Pins the wording of errors and the exit status each kind leads to. An OsError is either an errno
 * number or a condition without one, and os_error_text() renders the two differently; error_text()
 * puts that text behind the context of an io error.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "app_error.hpp"

// A number the C library does not know still gives a text, so 9999 appears twice: once from the
// library, once from the suffix.
TEST(OsErrorText, NumberedFormCarriesCLibraryTextAndNumber) {
    EXPECT_EQ(os_error_text(OsError::from_errno(ENOENT)), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(OsError::from_errno(EPIPE)), "Broken pipe (os error 32)");
    EXPECT_EQ(os_error_text(OsError::from_errno(9999)), "Unknown error 9999 (os error 9999)");
}

TEST(OsErrorText, ConditionFormIsTheDescriptionAlone) {
    EXPECT_EQ(os_error_text(OsError::out_of_memory()), "out of memory");
    EXPECT_EQ(os_error_text(OsError::write_zero()), "failed to write whole buffer");
    EXPECT_EQ(os_error_text(OsError::invalid_utf8()), "stream did not contain valid UTF-8");
    EXPECT_EQ(os_error_text(OsError::ended_before_size()), "file ended before its reported size");
}

// A condition has no number, and must not pass for errno 0 either.
TEST(OsErrorClass, ConditionNeverMatchesANumber) {
    EXPECT_TRUE(OsError::from_errno(EEXIST).is(EEXIST));
    EXPECT_FALSE(OsError::out_of_memory().is(0));
}

// What the user typed wrongly ends in 2, everything else in 1. Only io errors are put together, as
// context, colon and cause; the other kinds show their text unchanged.
TEST(AppErrorText, KindsRenderAndMapToExitStatus) {
    struct Case {
        AppError error;
        const char* text;
        int status;
    };
    const Case cases[] = {
        {AppError::usage("u"), "u", 2},
        {AppError::invalid_name("n"), "n", 2},
        {AppError::message("m: x (os error 1)"), "m: x (os error 1)", 1},
        {AppError::not_found("f"), "f", 1},
        {AppError::io("stdin konnte nicht gelesen werden", OsError::from_errno(EISDIR)),
         "stdin konnte nicht gelesen werden: Is a directory (os error 21)", 1},
        {AppError::io("c", OsError::write_zero()), "c: failed to write whole buffer", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text(c.error), c.text);
        EXPECT_EQ(exit_status(c.error), c.status) << c.text;
    }
}
