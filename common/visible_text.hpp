// Another program's words made safe to put in one of our message lines.
#pragma once

#include <string>
#include <string_view>

// C0 controls and DEL in caret form (ESC as ^[, CR as ^M, DEL as ^?), the
// C1 controls and every byte that is not UTF-8 as \xNN per byte; all other
// text unchanged. What a terminal shows is then what the line holds.
[[nodiscard]] std::string visible_text(std::string_view bytes);
