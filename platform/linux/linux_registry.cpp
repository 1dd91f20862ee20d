/*
 * Looks a value up by scanning a text file from start to end. The class opens the file, checks the
 * open descriptor's kind, owner and mode, and hands it to findRegistryValue(), which cleans and
 * splits each line and remembers the one that matches. A match is returned only after the last
 * line has passed, and nothing is kept between calls.
 */
#include "platform/linux/linux_registry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <set>

#include "platform/linux/line_reader.h"
#include "platform/linux/unique_fd.h"

namespace hl {
namespace {

constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxFile = 64 * 1024;

// Changes ASCII letters only and by hand, so the process locale has no say; other bytes pass
// unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == lower(prefix);
}

// "<key path>\<value name>" in the form lookups compare.
std::string fullName(std::string_view path, std::string_view name) {
  return lower(path) + '\\' + lower(name);
}

// A decimal number, or "0x" and hexadecimal digits, that fits `bits` bits.
std::optional<uint64_t> parseNumber(std::string_view text, unsigned bits) {
  // Shifting a 64-bit number by 64 is undefined, so that width gets its limit directly.
  const uint64_t limit = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  unsigned base = 10;
  // A bare "0x" stays decimal here and is then refused at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tests before multiplying, so the sum cannot wrap. For 32 bits, after 429496729 a digit 5
    // passes, as (4294967295 - 5) / 10 is 429496729; a digit 6 gives 429496728 and is refused.
    if (value > (limit - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// The value of one "<type> <data>" text.
std::optional<RegistryValue> parseValue(std::string_view text) {
  // Without a blank the whole text is the type and the data is empty, which suits "string" but
  // makes a number fail.
  const size_t blank = text.find_first_of(" \t");
  const std::string_view type = text.substr(0, blank);
  const std::string_view data =
      blank == std::string_view::npos ? std::string_view() : trim(text.substr(blank));
  RegistryValue value;
  if (type == "string") {
    value.type = RegistryType::kString;
    value.text = std::string(data);
    return value;
  }
  const bool dword = type == "dword";
  if (!dword && type != "qword") return std::nullopt;
  auto number = parseNumber(data, dword ? 32 : 64);
  if (!number) return std::nullopt;
  value.type = dword ? RegistryType::kDword : RegistryType::kQword;
  value.number = *number;
  return value;
}

Error malformed(std::string_view fileName, size_t line, const char* why) {
  return Error::withCause(std::string(fileName) + " line " + std::to_string(line) + ": " + why,
                          Error::system(win::kInvalidData));
}

}  // namespace

Result<RegistryValue> findRegistryValue(int fd, std::string_view fileName, std::string_view path,
                                        std::string_view name) {
  const std::string wanted = fullName(path, name);
  LineReader reader(fd, kMaxLine);
  // Holds the lowered names of all values read so far, wanted or not, so a repeat in other letters
  // or with a root in front is caught too.
  std::set<std::string> seen;
  std::optional<RegistryValue> found;
  for (size_t number = 1;; ++number) {
    std::string_view line;
    auto status = reader.next(line);
    if (!status) return Error::wrap(std::string(fileName), status.error());
    // Tested ahead of the status, so a file past the limit fails even when this call also reports
    // its end.
    if (reader.bytesRead() > kMaxFile) return malformed(fileName, number, "the file is too large");
    if (*status == LineReader::Status::kEnd) break;
    if (*status == LineReader::Status::kOverlong) {
      return malformed(fileName, number, "the line is too long");
    }
    // Must come before the control character check, which would refuse the CR.
    if (line.ends_with('\r')) line.remove_suffix(1);  // a file written on Windows
    for (char c : line) {
      // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and
      // count as control characters. Comments are checked too, as they are skipped only further
      // down.
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
        return malformed(fileName, number, "control character");
      }
    }
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return malformed(fileName, number, "no '='");
    std::string_view left = trim(line.substr(0, equals));
    // Only names in the file lose their root here, so callers pass `path` without one.
    for (std::string_view root : {"HKEY_LOCAL_MACHINE\\", "HKLM\\"}) {
      if (startsWithIgnoringCase(left, root)) left.remove_prefix(root.size());
    }
    const size_t slash = left.rfind('\\');
    // Refuses a name with no backslash, an empty key path ("\B") and an empty value name
    // ("Software\A\").
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == left.size()) {
      return malformed(fileName, number, "not a key path and value name");
    }
    auto value = parseValue(trim(line.substr(equals + 1)));
    if (!value) return malformed(fileName, number, "not a dword, qword or string value");
    std::string key = fullName(left.substr(0, slash), left.substr(slash + 1));
    if (!seen.insert(key).second) return malformed(fileName, number, "the value is set twice");
    // No early return: a later bad line must still fail the lookup.
    if (key == wanted) found = std::move(*value);
  }
  if (!found) return Error::system(win::kFileNotFound);
  return std::move(*found);
}

Result<RegistryValue> LinuxRegistry::getLocalMachineValue(std::string_view path,
                                                          std::string_view name) {
  // Non-blocking open: a FIFO put in the file's place must not hang the caller.
  UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Error::system(win::kFileNotFound);
  // Checked on the open file, so the file read is the file checked.
  struct stat info {};
  // A folder or a FIFO can be opened for reading without an error, so the kind is tested here.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::system(win::kFileNotFound);
  }
  return findRegistryValue(fd.get(), file_, path, name);
}

}  // namespace hl
