// The program's standard output for text meant for a person.
#pragma once

#include <string_view>

namespace hl {

// Writes UTF-8 `text` to standard output in one piece and flushes it, so that lines written from
// several threads stay whole and in order. A Windows console gets the text as UTF-16, which shows
// every character whatever its code page; a file or pipe gets the UTF-8 bytes.
void writeStandardOutput(std::string_view text);

}  // namespace hl
