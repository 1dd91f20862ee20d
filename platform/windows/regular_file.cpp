#include "platform/regular_file.h"

#include <windows.h>

#include "base/secure.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

Error systemError(const char* operation, std::string_view path, DWORD code) {
  return Error::wrap(std::string(operation) + " " + std::string(path), Error::system(code));
}

bool isFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

Result<std::vector<uint8_t>> readAll(HANDLE file, std::string_view path, size_t expectedSize,
                                     size_t maxSize) {
  std::vector<uint8_t> bytes;
  bytes.reserve(expectedSize);  // fewer reallocations leaving copies of the text behind
  uint8_t chunk[16384];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
      const DWORD code = GetLastError();
      wipe(bytes);
      return systemError("read", path, code);
    }
    if (got == 0) break;
    if (Error error = appendWithinBound(bytes, chunk, got, path, maxSize)) return error;
  }
  return bytes;
}

}  // namespace

Result<std::vector<uint8_t>> readRegularFile(std::string_view path, size_t maxSize) {
  const std::wstring widePath = wideText(path);
  UniqueHandle file(CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A folder cannot be opened as a file at all; say why instead of "access denied".
    if (code == ERROR_ACCESS_DENIED && isFolder(widePath)) return notRegularFileError(path);
    return systemError("open", path, code);
  }
  // Checked on the open handle, so the file read is the file checked: devices and pipes are
  // refused before anything waits on them.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return notRegularFileError(path);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return systemError("stat", path, GetLastError());
  if (static_cast<uint64_t>(size.QuadPart) > maxSize) return fileTooLargeError(path, maxSize);
  return readAll(file.get(), path, static_cast<size_t>(size.QuadPart), maxSize);
}

}  // namespace hl
