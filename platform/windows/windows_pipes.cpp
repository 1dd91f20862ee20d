#include "platform/windows/windows_pipes.h"

#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <mutex>

#include "platform/windows/local_memory.h"
#include "platform/windows/overlapped_io.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_pipe_stream.h"

namespace hl {
namespace {

constexpr DWORD kBufferSize = 4096;

class WindowsPipeListener final : public PipeListener {
 public:
  WindowsPipeListener(std::wstring name, LocalMemory<void> descriptor, UniqueHandle first,
                      UniqueHandle connected, UniqueHandle closed)
      : name_(std::move(name)),
        descriptor_(std::move(descriptor)),
        waiting_(std::move(first)),
        connected_(std::move(connected)),
        closed_(std::move(closed)) {}

  ~WindowsPipeListener() override { close(); }

  Result<std::unique_ptr<ByteStream>> accept() override;
  void close() override;

  // A new instance of the pipe; `first` refuses a name that exists already.
  static Result<UniqueHandle> createInstance(const std::wstring& name, void* descriptor,
                                             bool first);

 private:
  // Waits for a client on `instance` until one connects or the listener closes.
  Error connect(HANDLE instance);
  // The waiting instance becomes `next` (which may be empty); returns the one it was.
  UniqueHandle replaceWaiting(UniqueHandle next);

  const std::wstring name_;
  const LocalMemory<void> descriptor_;  // self-relative, for every instance
  std::mutex mutex_;                    // guards waiting_, accepting_ and closing_
  UniqueHandle waiting_;                // the instance a client reaches next
  bool accepting_ = false;              // accept() is using waiting_
  bool closing_ = false;
  const UniqueHandle connected_;  // event of the connect in progress
  const UniqueHandle closed_;     // set by close()
};

Result<UniqueHandle> WindowsPipeListener::createInstance(const std::wstring& name, void* descriptor,
                                                         bool first) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const DWORD openMode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipeMode =
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  HANDLE pipe = CreateNamedPipeW(name.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES,
                                 kBufferSize, kBufferSize, 0, &attributes);
  if (pipe == INVALID_HANDLE_VALUE) return lastError("CreateNamedPipeW " + utf8Text(name));
  return UniqueHandle(pipe);
}

Error WindowsPipeListener::connect(HANDLE instance) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = connected_.get();
  if (ConnectNamedPipe(instance, &overlapped)) return {};
  DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return {};  // the client came before the call
  if (error != ERROR_IO_PENDING) return Error::wrap("ConnectNamedPipe", Error::system(error));
  const Result<DWORD> finished = finishOverlapped(instance, overlapped, closed_.get());
  if (finished) return {};
  return Error::wrap("ConnectNamedPipe", finished.error());
}

UniqueHandle WindowsPipeListener::replaceWaiting(UniqueHandle next) {
  std::lock_guard lock(mutex_);
  accepting_ = false;
  UniqueHandle previous = std::move(waiting_);
  if (!closing_) waiting_ = std::move(next);
  return previous;
}

Result<std::unique_ptr<ByteStream>> WindowsPipeListener::accept() {
  HANDLE instance = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return Error::wrap("accept", Error::system(ERROR_OPERATION_ABORTED));
    if (!waiting_) {
      // An earlier replacement failed; the name may have fallen free meanwhile, so claim it as new.
      auto created = createInstance(name_, descriptor_.get(), true);
      if (!created) return created.error();
      waiting_ = std::move(*created);
    }
    accepting_ = true;
    instance = waiting_.get();
  }
  const Error failed = connect(instance);
  // The next instance exists before this one leaves, so the name stays this listener's.
  auto next = createInstance(name_, descriptor_.get(), false);
  UniqueHandle taken = replaceWaiting(next ? std::move(*next) : UniqueHandle());
  {
    std::lock_guard lock(mutex_);
    if (closing_) return Error::wrap("accept", Error::system(ERROR_OPERATION_ABORTED));
  }
  if (failed) return failed;  // `taken` is dropped: a client that came and went, for instance
  auto stream = WindowsPipeStream::adopt(std::move(taken));
  if (!stream) return stream.error();
  return std::unique_ptr<ByteStream>(std::move(*stream));
}

void WindowsPipeListener::close() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  SetEvent(closed_.get());
  // While accept() waits on the instance, it drops the instance itself once it has stopped.
  if (!accepting_) waiting_.reset();
}

}  // namespace

Result<std::unique_ptr<PipeListener>> WindowsPipes::listen(std::string_view name,
                                                           std::string_view securityDescriptor) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          wideText(securityDescriptor).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return lastError("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  LocalMemory<void> ownedDescriptor(descriptor);
  const std::wstring wideName = wideText(name);
  auto first = WindowsPipeListener::createInstance(wideName, descriptor, true);
  if (!first) return first.error();
  Result<UniqueHandle> connected = createManualEvent();
  if (!connected) return connected.error();
  Result<UniqueHandle> closed = createManualEvent();
  if (!closed) return closed.error();
  return std::unique_ptr<PipeListener>(
      new WindowsPipeListener(wideName, std::move(ownedDescriptor), std::move(*first),
                              std::move(*connected), std::move(*closed)));
}

}  // namespace hl
