// Text at the Win32 edge: UTF-8 inside the program, UTF-16 in every W call.
#pragma once

#include <string>
#include <string_view>

#include "base/utf.h"

namespace hl {

// Invalid UTF-8 becomes U+FFFD, so a damaged name cannot cut the text short.
inline std::wstring wideText(std::string_view text) {
  const std::u16string units = utf8ToUtf16(text);
  return std::wstring(units.begin(), units.end());
}

// Unpaired surrogates become U+FFFD.
inline std::string utf8Text(std::wstring_view text) {
  return utf16UnitsToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()),
                                              text.size()));
}

}  // namespace hl
