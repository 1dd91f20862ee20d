#include "platform/windows/windows_pipes.h"

#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/windows/local_memory.h"
#include "platform/windows/overlapped_io.h"
#include "platform/windows/pipe_instance.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_pipe_stream.h"

namespace hl {
namespace {

constexpr DWORD kBufferSize = 4096;

// An instance of the pipe that waits for a client: its ConnectNamedPipe is pending from the
// start, and its event is set once a client has come.
class ListeningInstance {
 public:
  // `first` refuses a name that exists already.
  static Result<std::unique_ptr<ListeningInstance>> create(const std::wstring& name,
                                                           void* descriptor, bool first);
  ~ListeningInstance() {
    if (!pending_) return;
    // The system writes into overlapped_ until the cancelled call has really ended.
    CancelIoEx(pipe_.get(), &overlapped_);
    DWORD ignored = 0;
    GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
  }
  ListeningInstance(const ListeningInstance&) = delete;
  ListeningInstance& operator=(const ListeningInstance&) = delete;

  HANDLE connected() const { return event_.get(); }
  // Once connected() is set: the connected pipe, or the error of the connect.
  Result<UniqueHandle> take() {
    DWORD ignored = 0;
    const bool ok = !pending_ || GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, FALSE);
    pending_ = false;
    if (!ok) return Error::wrap("ConnectNamedPipe", lastSystemError());
    return std::move(pipe_);
  }

 private:
  ListeningInstance(UniqueHandle pipe, UniqueHandle event)
      : pipe_(std::move(pipe)), event_(std::move(event)) {
    overlapped_.hEvent = event_.get();
  }
  Error listen();

  UniqueHandle pipe_;
  const UniqueHandle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;  // a ConnectNamedPipe is under way
};

Result<std::unique_ptr<ListeningInstance>> ListeningInstance::create(const std::wstring& name,
                                                                     void* descriptor,
                                                                     bool first) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  auto pipe = createPipeInstance(
      name, PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, &attributes);
  if (!pipe) return pipe.error();
  Result<UniqueHandle> event = createManualEvent();
  if (!event) return event.error();
  std::unique_ptr<ListeningInstance> instance(
      new ListeningInstance(std::move(*pipe), std::move(*event)));
  if (Error error = instance->listen()) return error;
  return instance;
}

Error ListeningInstance::listen() {
  if (ConnectNamedPipe(pipe_.get(), &overlapped_)) {
    SetEvent(event_.get());
    return {};
  }
  const DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) {  // the client came before the call
    SetEvent(event_.get());
    return {};
  }
  if (error != ERROR_IO_PENDING) return Error::wrap("ConnectNamedPipe", Error::system(error));
  pending_ = true;
  return {};
}

// Two instances wait at all times but while accept() replaces the one it hands out, so that a
// client who comes while another is being accepted finds one free.
constexpr size_t kListening = 2;

class WindowsPipeListener final : public PipeListener {
 public:
  WindowsPipeListener(std::wstring name, LocalMemory<void> descriptor, UniqueHandle closed)
      : name_(std::move(name)), descriptor_(std::move(descriptor)), closed_(std::move(closed)) {}

  ~WindowsPipeListener() override { close(); }

  // Fills every free place with a new instance; the first of all claims the name.
  Error fill();
  Result<std::unique_ptr<ByteStream>> accept() override;
  void close() override;

 private:
  // Waits until a client reaches an instance or the listener closes; the instance's place, or
  // nothing once closed.
  std::optional<size_t> awaitClient();

  const std::wstring name_;
  const LocalMemory<void> descriptor_;  // self-relative, for every instance
  const UniqueHandle closed_;           // set by close()
  std::mutex mutex_;                    // guards listening_, accepting_ and closing_
  std::array<std::unique_ptr<ListeningInstance>, kListening> listening_;
  bool accepting_ = false;  // accept() is waiting on listening_
  bool closing_ = false;
};

Error WindowsPipeListener::fill() {
  bool any = false;
  for (const auto& instance : listening_) any = any || instance != nullptr;
  Error last;
  for (auto& instance : listening_) {
    if (instance) continue;
    // With none left the name may have fallen free: claim it as new.
    auto created = ListeningInstance::create(name_, descriptor_.get(), !any);
    if (!created) {
      last = created.error();
      continue;
    }
    instance = std::move(*created);
    any = true;
  }
  return any ? Error() : last;
}

std::optional<size_t> WindowsPipeListener::awaitClient() {
  std::array<HANDLE, kListening + 1> events{};
  DWORD count = 0;
  std::array<size_t, kListening> places{};
  for (size_t i = 0; i < kListening; ++i) {
    if (!listening_[i]) continue;
    places[count] = i;
    events[count++] = listening_[i]->connected();
  }
  events[count] = closed_.get();
  const DWORD woken = WaitForMultipleObjects(count + 1, events.data(), FALSE, INFINITE);
  if (woken >= WAIT_OBJECT_0 + count) return std::nullopt;
  return places[woken - WAIT_OBJECT_0];
}

Result<std::unique_ptr<ByteStream>> WindowsPipeListener::accept() {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return Error::wrap("accept", Error::system(ERROR_OPERATION_ABORTED));
    if (Error error = fill()) return error;
    accepting_ = true;
  }
  // Only accept() changes listening_ while accepting_ is set.
  const std::optional<size_t> place = awaitClient();
  std::unique_ptr<ListeningInstance> reached;
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    if (closing_ || !place) {
      for (auto& instance : listening_) instance.reset();
      return Error::wrap("accept", Error::system(ERROR_OPERATION_ABORTED));
    }
    reached = std::move(listening_[*place]);
    // Its replacement waits before it leaves; a failed one is tried again on the next accept.
    (void)fill();
  }
  Result<UniqueHandle> pipe = reached->take();
  if (!pipe) return pipe.error();  // a client that came and went, for instance
  auto stream = WindowsPipeStream::adopt(std::move(*pipe));
  if (!stream) return stream.error();
  return std::unique_ptr<ByteStream>(std::move(*stream));
}

void WindowsPipeListener::close() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  SetEvent(closed_.get());
  // While accept() waits on the instances, it drops them itself once it has woken.
  if (!accepting_) {
    for (auto& instance : listening_) instance.reset();
  }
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
  Result<UniqueHandle> closed = createManualEvent();
  if (!closed) return closed.error();
  auto listener = std::make_unique<WindowsPipeListener>(wideText(name), std::move(ownedDescriptor),
                                                        std::move(*closed));
  if (Error error = listener->fill()) return error;
  return std::unique_ptr<PipeListener>(std::move(listener));
}

}  // namespace hl
