// Standard output of the programs that write a slot there: vellpaste
// from the store, vellfetch from home. Nothing is buffered in between.
#pragma once

#include <string_view>

#include "app_error.hpp"

inline constexpr const char WRITE_FAILED_TEXT[] = "Daten konnten nicht geschrieben werden";

// Every byte, or the write failure in the programs' own words (a reader
// that went away is EPIPE, as SIGPIPE is ignored). Standard output open
// but not for writing swallows what it is given.
[[nodiscard]] Result<void> write_standard_output(std::string_view bytes);
