// Child processes through CreateProcessW. The child's standard output and error are the write end
// of a pipe whose read end this process reads with overlapped I/O, so that closeOutput() can stop a
// read that waits for more; the child inherits only that write end and the null device.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/windows/environment_block.h"
#include "platform/windows/growing_text.h"
#include "platform/windows/overlapped_io.h"
#include "platform/windows/pipe_instance.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(UniqueHandle process, UniqueHandle output, UniqueHandle readDone,
               UniqueHandle closed)
      : process_(std::move(process)),
        output_(std::move(output)),
        readDone_(std::move(readDone)),
        closed_(std::move(closed)) {}

  ~WindowsChild() override {
    if (!waited_) {
      TerminateProcess(process_.get(), 1);
      WaitForSingleObject(process_.get(), INFINITE);
    }
  }

  Result<size_t> readOutput(std::span<uint8_t> buffer) override {
    while (true) {
      // Once closed, only what the pipe holds now is read: never wait for more.
      if (closing_ && pendingBytes() == 0) return size_t{0};
      const Result<DWORD> got = readOverlapped(output_.get(), buffer, readDone_.get(), closed_.get());
      if (got) return static_cast<size_t>(*got);
      if (got.error().hasCode(ERROR_BROKEN_PIPE)) return size_t{0};
      if (got.error().hasCode(ERROR_OPERATION_ABORTED)) continue;  // closed: look at what is left
      return Error::wrap("ReadFile", got.error());
    }
  }

  Result<uint32_t> wait() override {
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
      return lastError("WaitForSingleObject");
    }
    waited_ = true;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return lastError("GetExitCodeProcess");
    return static_cast<uint32_t>(code);
  }

  void closeOutput() override {
    closing_ = true;
    SetEvent(closed_.get());
  }

 private:
  DWORD pendingBytes() const {
    DWORD available = 0;
    return PeekNamedPipe(output_.get(), nullptr, 0, nullptr, &available, nullptr) ? available : 0;
  }

  const UniqueHandle process_;
  const UniqueHandle output_;    // the pipe's read end, opened for overlapped reads
  const UniqueHandle readDone_;  // event of the read in progress
  const UniqueHandle closed_;    // set by closeOutput()
  std::atomic<bool> closing_{false};
  bool waited_ = false;
};

struct OutputPipe {
  UniqueHandle readEnd;   // overlapped, not inheritable
  UniqueHandle writeEnd;  // inheritable
};

// This program's file name without its extension, for names that say whose they are.
std::wstring programName() {
  const Result<std::wstring> path = readGrowing([](wchar_t* buffer, uint32_t capacity) {
    return static_cast<uint32_t>(GetModuleFileNameW(nullptr, buffer, capacity));
  });
  return path ? std::filesystem::path(*path).stem().wstring() : L"process";
}

// Anonymous pipes cannot be read with overlapped I/O: a named pipe of a unique name serves,
// refused if another process created that name first. The name carries the program's, so that
// a pipe listing shows whose it is.
Result<OutputPipe> createOutputPipe() {
  static const std::wstring program = programName();
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\" + program + L"-child-output-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial.fetch_add(1));
  Result<UniqueHandle> readEnd = createPipeInstance(
      name, PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE, 1, 0, 64 * 1024, nullptr);
  if (!readEnd) return readEnd.error();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle writeEnd(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (writeEnd.get() == INVALID_HANDLE_VALUE) return lastError("CreateFile of the pipe");
  return OutputPipe{std::move(*readEnd), std::move(writeEnd)};
}

Result<UniqueHandle> openNullDevice() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (device.get() == INVALID_HANDLE_VALUE) return lastError("CreateFile NUL");
  return device;
}

// The attribute list that limits what the child inherits to `handles`.
class InheritedHandleList {
 public:
  explicit InheritedHandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritedHandleList() {
    if (initialised_) DeleteProcThreadAttributeList(list());
  }
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;

  Error initialise() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return lastError("InitializeProcThreadAttributeList");
    }
    initialised_ = true;
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return lastError("UpdateProcThreadAttribute");
    }
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool initialised_ = false;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> startHostProcess(
    const std::string& application, const std::string& commandLine,
    const std::vector<std::string>& environment) {
  Result<OutputPipe> pipe = createOutputPipe();
  if (!pipe) return pipe.error();
  Result<UniqueHandle> nullDevice = openNullDevice();
  if (!nullDevice) return nullDevice.error();
  Result<UniqueHandle> readDone = createManualEvent();
  if (!readDone) return readDone.error();
  Result<UniqueHandle> closed = createManualEvent();
  if (!closed) return closed.error();

  InheritedHandleList inherited({nullDevice->get(), pipe->writeEnd.get()});
  if (Error error = inherited.initialise()) return error;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = nullDevice->get();
  startup.StartupInfo.hStdOutput = pipe->writeEnd.get();
  startup.StartupInfo.hStdError = pipe->writeEnd.get();
  startup.lpAttributeList = inherited.list();

  const std::wstring applicationName = wideText(application);
  std::wstring mutableCommandLine = wideText(commandLine);
  std::wstring block = environmentBlock(environment);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(applicationName.c_str(), mutableCommandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                      block.data(), nullptr, &startup.StartupInfo, &process)) {
    return lastError("start " + application);
  }
  CloseHandle(process.hThread);
  // The child holds its own copy of the write end now; keeping ours would hide the pipe's end.
  pipe->writeEnd.reset();
  return std::unique_ptr<ChildProcess>(
      std::make_unique<WindowsChild>(UniqueHandle(process.hProcess), std::move(pipe->readEnd),
                                     std::move(*readDone), std::move(*closed)));
}

}  // namespace hl
