/*
 * Starts a program with its standard output joined to an anonymous pipe, reads the pipe until the
 * writing side is closed, then waits for the process and takes its exit code. Handles are owned by
 * smart pointers, so a throwing step leaks none of them. The parent has to give up its write end
 * before reading, and has to read before waiting, or one side could block the other.
 */
#include <windows.h>

#include <memory>
#include <system_error>
#include <type_traits>

#include "tests/cli/adapterprep/program_output.h"

namespace adapterprep_test {
namespace {

[[noreturn]] void throwLastError(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// The first call measures and the second converts. The length leaves out the terminating NUL, so
// callers add their own; empty text gives an empty string.
std::wstring wide(const std::string& text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// This process's environment block with the extra entries first, which take precedence.
std::wstring environmentBlock(const std::vector<std::string>& extraEnvironment) {
  // Each entry ends in a NUL and one more closes the block: A=1 and B=2 become A=1, NUL, B=2, NUL,
  // NUL.
  std::wstring block;
  for (const std::string& entry : extraEnvironment) block += wide(entry) + L'\0';
  std::unique_ptr<wchar_t, decltype(&FreeEnvironmentStringsW)> inherited(
      GetEnvironmentStringsW(), &FreeEnvironmentStringsW);
  for (const wchar_t* entry = inherited.get(); entry && *entry; entry += wcslen(entry) + 1) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

std::string readAll(HANDLE readEnd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(readEnd, buffer, sizeof buffer, &read, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return out;  // the program closed its end
      throwLastError("ReadFile");
    }
    if (read == 0) return out;
    out.append(buffer, read);
  }
}

}  // namespace

ProgramOutput runToEnd(const std::filesystem::path& program,
                       const std::vector<std::string>& extraEnvironment,
                       const std::filesystem::path& workingFolder) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readRaw, writeRaw;
  if (!CreatePipe(&readRaw, &writeRaw, &inheritable, 0)) throwLastError("CreatePipe");
  Handle readEnd(readRaw);
  Handle writeEnd(writeRaw);
  // The pipe was created with both ends inheritable; this leaves only the write end for the
  // program to inherit.
  if (!SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0))
    throwLastError("SetHandleInformation");

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // With this flag the unset input and error handles are passed as null, so only standard output
  // reaches the pipe.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd.get();
  // The quotes keep a path with spaces together as one argument. CreateProcessW may write to the
  // command line, so it needs a modifiable string.
  std::wstring commandLine = L"\"" + program.wstring() + L"\"";
  std::wstring environment = environmentBlock(extraEnvironment);
  PROCESS_INFORMATION process{};
  // Handle inheritance must be TRUE for the write end to reach the program, and the Unicode flag
  // tells the system that the block holds wide characters.
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                      workingFolder.empty() ? nullptr : workingFolder.c_str(),
                      &startup, &process)) {
    throwLastError("CreateProcessW");
  }
  Handle processHandle(process.hProcess);
  Handle threadHandle(process.hThread);
  writeEnd.reset();  // so that the read ends when the program exits

  std::string output = readAll(readEnd.get());
  WaitForSingleObject(processHandle.get(), INFINITE);
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(processHandle.get(), &exitCode)) throwLastError("GetExitCodeProcess");
  // Codes above INT_MAX turn negative: 0xC0000005, an access violation, becomes -1073741819.
  return {std::move(output), static_cast<int>(exitCode)};
}

}  // namespace adapterprep_test
