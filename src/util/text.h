// Padding for screen text. Widths count terminal columns, not bytes: 2 for a wide character, 0
// for a mark that combines with the one before it, 1 for the rest, which includes every
// character this program writes itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pathgauge {

// Terminal columns that `s` takes. A byte that does not start a well-formed UTF-8 sequence counts
// as one, as a terminal shows it as one replacement character. Meant for text that is shown as
// it is (escaped names, the program's own text), which holds no control character.
size_t ColumnCount(std::string_view s);

// Appends `s` filled with spaces to at least `width` columns; a longer `s` is appended whole.
void AppendPadRight(std::string& out, std::string_view s, size_t width);  // spaces after
void AppendPadLeft(std::string& out, std::string_view s, size_t width);   // spaces before

// Appends the UTF-8 form of code point `c` (below U+110000, not a surrogate).
void AppendUtf8(std::string& out, char32_t c);

}  // namespace pathgauge
