#include "platform/windows/windows_processes.h"

#include <windows.h>

#include <memory>

#include "platform/windows/growing_text.h"
#include "platform/windows/system_folder.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

struct EnvironmentFree {
  void operator()(wchar_t* block) const noexcept { FreeEnvironmentStringsW(block); }
};

}  // namespace

std::optional<std::string> WindowsProcesses::environmentVariable(std::string_view name) {
  // The call reads the name up to its first NUL: a longer name would ask for another variable.
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::wstring wideName = wideText(name);
  Result<std::wstring> value =
      readSized("GetEnvironmentVariable", [&](wchar_t* buffer, DWORD size) {
        return GetEnvironmentVariableW(wideName.c_str(), buffer, size);
      });
  // Any failure of the read ends here, not just an unset variable; the caller cannot tell them
  // apart.
  if (!value) return std::nullopt;
  return utf8Text(*value);
}

std::vector<std::string> WindowsProcesses::environment() {
  std::vector<std::string> out;
  // The entries below are views into this block, so each is converted while the block is still
  // owned.
  const std::unique_ptr<wchar_t, EnvironmentFree> block(GetEnvironmentStringsW());
  if (!block) return out;
  // Entries end with a NUL each; an empty entry ends the block.
  for (const wchar_t* entry = block.get(); *entry != L'\0';) {
    const std::wstring_view text(entry);
    out.push_back(utf8Text(text));
    // Steps over the text and its NUL: after "A=1" the next entry starts 4 characters on.
    entry += text.size() + 1;
  }
  return out;
}

Result<std::string> WindowsProcesses::systemDirectory() {
  Result<std::wstring> folder = systemFolder();
  if (!folder) return folder.error();
  return utf8Text(*folder);
}

Result<std::unique_ptr<ChildProcess>> WindowsProcesses::start(
    const std::string& application, const std::string& commandLine,
    const std::vector<std::string>& environment) {
  return startHostProcess(application, commandLine, environment);
}

}  // namespace hl
