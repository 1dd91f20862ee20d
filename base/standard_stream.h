// The process's standard output and error, for text meant for a person.
#pragma once

#include <string_view>

namespace hl {

enum class StandardStream { kOutput, kError };

// Writes UTF-8 `text` to `stream` in one piece, after whatever the C library still holds for it,
// so that lines written from several threads stay whole and in order. A Windows console gets the
// text as UTF-16, which shows every character whatever its code page; a file or pipe gets the
// UTF-8 bytes unchanged, line feeds included.
void writeStandardStream(StandardStream stream, std::string_view text);

}  // namespace hl
