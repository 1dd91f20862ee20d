#include "platform/windows/windows_processes.h"

#include <windows.h>

#include <memory>

#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

// A variable or folder may change between the call that sizes the buffer and the one that fills
// it; a few rounds settle it, and a value that keeps growing is given up on.
constexpr int kSizeRounds = 4;

// Calls `fill(buffer, size)`, which returns the characters written, or the size needed (with the
// terminator) when the buffer is too small, or 0 with the last error set.
template <class Fill>
Result<std::wstring> growingCall(const char* what, Fill fill) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int round = 0; round < kSizeRounds; ++round) {
    SetLastError(ERROR_SUCCESS);
    const DWORD got = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (got == 0 && GetLastError() != ERROR_SUCCESS) return lastError(what);
    if (got < buffer.size()) {
      buffer.resize(got);
      return buffer;
    }
    buffer.assign(got, L'\0');
  }
  return Error::wrap(what, Error::system(win::kInsufficientBuffer));
}

struct EnvironmentFree {
  void operator()(wchar_t* block) const noexcept { FreeEnvironmentStringsW(block); }
};

}  // namespace

std::optional<std::string> WindowsProcesses::environmentVariable(std::string_view name) {
  // The call reads the name up to its first NUL: a longer name would ask for another variable.
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::wstring wideName = wideText(name);
  Result<std::wstring> value =
      growingCall("GetEnvironmentVariable", [&](wchar_t* buffer, DWORD size) {
        return GetEnvironmentVariableW(wideName.c_str(), buffer, size);
      });
  if (!value) return std::nullopt;
  return utf8Text(*value);
}

std::vector<std::string> WindowsProcesses::environment() {
  std::vector<std::string> out;
  const std::unique_ptr<wchar_t, EnvironmentFree> block(GetEnvironmentStringsW());
  if (!block) return out;
  // Entries end with a NUL each; an empty entry ends the block.
  for (const wchar_t* entry = block.get(); *entry != L'\0';) {
    const std::wstring_view text(entry);
    out.push_back(utf8Text(text));
    entry += text.size() + 1;
  }
  return out;
}

Result<std::string> WindowsProcesses::systemDirectory() {
  Result<std::wstring> folder = growingCall("GetSystemDirectory", [](wchar_t* buffer, DWORD size) {
    return GetSystemDirectoryW(buffer, size);
  });
  if (!folder) return folder.error();
  return utf8Text(*folder);
}

Result<std::unique_ptr<ChildProcess>> WindowsProcesses::start(
    const std::string& application, const std::string& commandLine,
    const std::vector<std::string>& environment) {
  return startHostProcess(application, commandLine, environment);
}

}  // namespace hl
