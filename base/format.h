// Text forms of the log placeholders: %q, %#q, %v of a duration, %p.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace hl {

// %q: double quotes with backslash escapes; printable Unicode is kept, invalid UTF-8 bytes and
// control characters are escaped.
std::string quote(std::string_view text);

// %#q: grave accents when the text holds no grave accent, no control character other than tab
// and only valid UTF-8; %q otherwise.
std::string quoteBackquote(std::string_view text);

// %v of a duration: "1h2m3.5s", "1m23.456s", "1.5s", "750ms", "12µs", "5ns", "0s".
std::string durationText(std::chrono::nanoseconds duration);

// %p: the value as 16 upper-case hexadecimal digits.
std::string pointerText(uint64_t value);

// %v of a boolean.
inline const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace hl
