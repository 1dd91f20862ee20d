#include "tests/windows_doubles/rio/overlapped_rio.h"

#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace hl {

struct OverlappedRio::Queue {
  DWORD size = 0;
  HANDLE event = nullptr;
  bool notifyReset = false;
  bool armed = false;
  size_t inFlight = 0;
  std::deque<RIORESULT> results;
};

struct OverlappedRio::Request {
  SOCKET socket = INVALID_SOCKET;
  LPFN_WSARECVMSG receiveMessage = nullptr;
  Queue* receives = nullptr;
  Queue* sends = nullptr;
  ULONGLONG context = 0;
};

struct OverlappedRio::Operation {
  OVERLAPPED overlapped{};  // first: the completion hands back its address
  WSAMSG message{};
  WSABUF data{};
  Request* request = nullptr;
  bool receive = false;
  ULONGLONG context = 0;
};

namespace {

std::atomic<OverlappedRio*> installed{nullptr};

// A completion's Win32 error as the socket error registered I/O would report.
LONG socketStatus(DWORD error) {
  switch (error) {
    case ERROR_MORE_DATA: return WSAEMSGSIZE;
    case ERROR_PORT_UNREACHABLE: return WSAECONNRESET;
    default: return static_cast<LONG>(error);
  }
}

BOOL WINAPI rioReceive(RIO_RQ, RIO_BUF*, ULONG, DWORD, PVOID) {
  OverlappedRio::current().count("RIOReceive");
  WSASetLastError(WSAEOPNOTSUPP);
  return FALSE;
}
int WINAPI rioReceiveEx(RIO_RQ requests, RIO_BUF* data, ULONG count, RIO_BUF*, RIO_BUF* remote,
                        RIO_BUF* control, RIO_BUF*, DWORD flags, PVOID context) {
  OverlappedRio& rio = OverlappedRio::current();
  rio.count("RIOReceiveEx");
  return rio.post(requests, true, data, count, remote, control, flags, context);
}
BOOL WINAPI rioSend(RIO_RQ, RIO_BUF*, ULONG, DWORD, PVOID) {
  OverlappedRio::current().count("RIOSend");
  WSASetLastError(WSAEOPNOTSUPP);
  return FALSE;
}
BOOL WINAPI rioSendEx(RIO_RQ requests, RIO_BUF* data, ULONG count, RIO_BUF*, RIO_BUF* remote,
                      RIO_BUF* control, RIO_BUF*, DWORD flags, PVOID context) {
  OverlappedRio& rio = OverlappedRio::current();
  rio.count("RIOSendEx");
  return rio.post(requests, false, data, count, remote, control, flags, context);
}
void WINAPI rioCloseCompletionQueue(RIO_CQ queue) {
  OverlappedRio& rio = OverlappedRio::current();
  rio.count("RIOCloseCompletionQueue");
  rio.closeQueue(queue);
}
RIO_CQ WINAPI rioCreateCompletionQueue(DWORD size, RIO_NOTIFICATION_COMPLETION* notification) {
  OverlappedRio& rio = OverlappedRio::current();
  rio.count("RIOCreateCompletionQueue");
  return rio.createQueue(size, notification);
}
RIO_RQ WINAPI rioCreateRequestQueue(SOCKET socket, ULONG, ULONG, ULONG, ULONG, RIO_CQ receives,
                                    RIO_CQ sends, PVOID context) {
  OverlappedRio& rio = OverlappedRio::current();
  rio.count("RIOCreateRequestQueue");
  return rio.createRequests(socket, receives, sends, context);
}
ULONG WINAPI rioDequeueCompletion(RIO_CQ queue, RIORESULT* results, ULONG size) {
  OverlappedRio& rio = OverlappedRio::current();
  rio.count("RIODequeueCompletion");
  return rio.dequeue(queue, results, size);
}
void WINAPI rioDeregisterBuffer(RIO_BUFFERID id) {
  OverlappedRio& rio = OverlappedRio::current();
  rio.count("RIODeregisterBuffer");
  rio.deregisterBuffer(id);
}
INT WINAPI rioNotify(RIO_CQ queue) {
  OverlappedRio& rio = OverlappedRio::current();
  rio.count("RIONotify");
  return rio.notify(queue);
}
RIO_BUFFERID WINAPI rioRegisterBuffer(PCHAR data, DWORD length) {
  OverlappedRio& rio = OverlappedRio::current();
  rio.count("RIORegisterBuffer");
  return rio.registerBuffer(data, length);
}
BOOL WINAPI rioResizeCompletionQueue(RIO_CQ, DWORD) {
  OverlappedRio::current().count("RIOResizeCompletionQueue");
  WSASetLastError(WSAEOPNOTSUPP);
  return FALSE;
}
BOOL WINAPI rioResizeRequestQueue(RIO_RQ, DWORD, DWORD) {
  OverlappedRio::current().count("RIOResizeRequestQueue");
  WSASetLastError(WSAEOPNOTSUPP);
  return FALSE;
}

}  // namespace

OverlappedRio::OverlappedRio()
    : port_(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)),
      thread_([this] { completeOperations(); }) {
  OverlappedRio* none = nullptr;
  if (!port_ || !installed.compare_exchange_strong(none, this)) {
    PostQueuedCompletionStatus(port_, 0, 0, nullptr);
    thread_.join();
    throw std::logic_error("the registered-I/O double needs a port and to be the only one");
  }
}

OverlappedRio::~OverlappedRio() {
  PostQueuedCompletionStatus(port_, 0, 0, nullptr);
  thread_.join();
  CloseHandle(port_);
  installed.store(nullptr);
}

OverlappedRio& OverlappedRio::current() { return *installed.load(); }

RegisteredIoSource OverlappedRio::source() {
  return [](uintptr_t) -> Result<RIO_EXTENSION_FUNCTION_TABLE> {
    RIO_EXTENSION_FUNCTION_TABLE table{};
    table.cbSize = sizeof table;
    table.RIOReceive = rioReceive;
    table.RIOReceiveEx = rioReceiveEx;
    table.RIOSend = rioSend;
    table.RIOSendEx = rioSendEx;
    table.RIOCloseCompletionQueue = rioCloseCompletionQueue;
    table.RIOCreateCompletionQueue = rioCreateCompletionQueue;
    table.RIOCreateRequestQueue = rioCreateRequestQueue;
    table.RIODequeueCompletion = rioDequeueCompletion;
    table.RIODeregisterBuffer = rioDeregisterBuffer;
    table.RIONotify = rioNotify;
    table.RIORegisterBuffer = rioRegisterBuffer;
    table.RIOResizeCompletionQueue = rioResizeCompletionQueue;
    table.RIOResizeRequestQueue = rioResizeRequestQueue;
    return table;
  };
}

void OverlappedRio::failReceive(size_t nth, LONG status) {
  std::lock_guard lock(mutex_);
  receivesToFailure_ = nth;
  failureStatus_ = status;
}

size_t OverlappedRio::calls(const std::string& function) const {
  std::lock_guard lock(mutex_);
  const auto it = calls_.find(function);
  return it == calls_.end() ? 0 : it->second;
}

size_t OverlappedRio::registeredBuffers() const {
  std::lock_guard lock(mutex_);
  return buffers_.size();
}

size_t OverlappedRio::completionQueues() const {
  std::lock_guard lock(mutex_);
  return queues_.size();
}

size_t OverlappedRio::requestsInFlight() const {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

void OverlappedRio::count(const char* function) {
  std::lock_guard lock(mutex_);
  ++calls_[function];
}

RIO_BUFFERID OverlappedRio::registerBuffer(char* data, DWORD length) {
  std::lock_guard lock(mutex_);
  const uintptr_t id = nextBuffer_++;
  buffers_[id] = {data, length};
  return reinterpret_cast<RIO_BUFFERID>(id);
}

void OverlappedRio::deregisterBuffer(RIO_BUFFERID id) {
  std::lock_guard lock(mutex_);
  buffers_.erase(reinterpret_cast<uintptr_t>(id));
}

RIO_CQ OverlappedRio::createQueue(DWORD size, const RIO_NOTIFICATION_COMPLETION* notification) {
  if (notification == nullptr || notification->Type != kRioEventCompletion || size == 0) {
    WSASetLastError(WSAEINVAL);
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  auto queue = std::make_unique<Queue>();
  queue->size = size;
  queue->event = notification->Event.EventHandle;
  queue->notifyReset = notification->Event.NotifyReset != FALSE;
  queues_.push_back(std::move(queue));
  return reinterpret_cast<RIO_CQ>(queues_.back().get());
}

// Waits until the requests bound for the queue have ended: their buffers are the caller's.
void OverlappedRio::closeQueue(RIO_CQ handle) {
  auto* queue = reinterpret_cast<Queue*>(handle);
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [queue] { return queue->inFlight == 0; });
  std::erase_if(queues_, [queue](const auto& q) { return q.get() == queue; });
}

RIO_RQ OverlappedRio::createRequests(SOCKET socket, RIO_CQ receives, RIO_CQ sends, PVOID context) {
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG receiveMessage = nullptr;
  DWORD returned = 0;
  if (WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &receiveMessage,
               sizeof receiveMessage, &returned, nullptr, nullptr) != 0 ||
      !CreateIoCompletionPort(reinterpret_cast<HANDLE>(socket), port_, 1, 0)) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  requests_.push_back(std::make_unique<Request>(
      Request{socket, receiveMessage, reinterpret_cast<Queue*>(receives),
              reinterpret_cast<Queue*>(sends), reinterpret_cast<ULONGLONG>(context)}));
  return reinterpret_cast<RIO_RQ>(requests_.back().get());
}

char* OverlappedRio::resolve(const RIO_BUF& buffer) {
  const auto it = buffers_.find(reinterpret_cast<uintptr_t>(buffer.BufferId));
  if (it == buffers_.end() || buffer.Offset > it->second.second ||
      buffer.Length > it->second.second - buffer.Offset) {
    return nullptr;
  }
  return it->second.first + buffer.Offset;
}

BOOL OverlappedRio::post(RIO_RQ handle, bool receive, const RIO_BUF* data, ULONG count,
                         const RIO_BUF* remote, const RIO_BUF* control, DWORD flags,
                         PVOID context) {
  if (data == nullptr && (flags & kRioMsgCommitOnly)) return TRUE;  // nothing is held back
  auto* request = reinterpret_cast<Request*>(handle);
  auto operation = std::make_unique<Operation>();
  operation->request = request;
  operation->receive = receive;
  operation->context = reinterpret_cast<ULONGLONG>(context);
  Queue* queue = receive ? request->receives : request->sends;
  {
    std::lock_guard lock(mutex_);
    char* bytes = count == 1 ? resolve(*data) : nullptr;
    char* address = remote ? resolve(*remote) : nullptr;
    char* controlBytes = control ? resolve(*control) : nullptr;
    if (bytes == nullptr || address == nullptr || (control && controlBytes == nullptr)) {
      WSASetLastError(WSAEINVAL);
      return FALSE;
    }
    operation->data = {data->Length, bytes};
    operation->message.name = reinterpret_cast<sockaddr*>(address);
    operation->message.namelen = static_cast<int>(remote->Length);
    if (!receive) {
      const auto family = reinterpret_cast<const SOCKADDR_INET*>(address)->si_family;
      operation->message.namelen = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    }
    operation->message.lpBuffers = &operation->data;
    operation->message.dwBufferCount = 1;
    if (controlBytes) operation->message.Control = {control->Length, controlBytes};
    ++inFlight_;
    ++queue->inFlight;
  }
  Operation* raw = operation.release();
  DWORD moved = 0;
  const int result =
      receive ? request->receiveMessage(request->socket, &raw->message, nullptr, &raw->overlapped, nullptr)
              : WSASendMsg(request->socket, &raw->message, 0, &moved, &raw->overlapped, nullptr);
  if (result == 0 || WSAGetLastError() == WSA_IO_PENDING) return TRUE;
  const int code = WSAGetLastError();  // failed at once: no completion will come
  {
    std::lock_guard lock(mutex_);
    --inFlight_;
    --queue->inFlight;
  }
  drained_.notify_all();
  delete raw;
  WSASetLastError(code);
  return FALSE;
}

ULONG OverlappedRio::dequeue(RIO_CQ handle, RIORESULT* results, ULONG size) {
  auto* queue = reinterpret_cast<Queue*>(handle);
  std::lock_guard lock(mutex_);
  ULONG taken = 0;
  for (; taken < size && !queue->results.empty(); ++taken) {
    results[taken] = queue->results.front();
    queue->results.pop_front();
  }
  return taken;
}

// Arms the queue's event, or sets it at once when results wait already.
INT OverlappedRio::notify(RIO_CQ handle) {
  auto* queue = reinterpret_cast<Queue*>(handle);
  std::lock_guard lock(mutex_);
  if (queue->armed) return WSAEALREADY;
  if (queue->notifyReset) ResetEvent(queue->event);
  if (!queue->results.empty()) {
    SetEvent(queue->event);
  } else {
    queue->armed = true;
  }
  return 0;
}

void OverlappedRio::completeOperations() {
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, INFINITE);
    if (overlapped == nullptr) return;  // the double ends (or its port broke)
    finish(reinterpret_cast<Operation*>(overlapped), ok ? 0 : socketStatus(GetLastError()), bytes);
  }
}

void OverlappedRio::finish(Operation* operation, LONG status, ULONG bytes) {
  std::unique_ptr<Operation> ended(operation);
  {
    std::lock_guard lock(mutex_);
    if (operation->receive && receivesToFailure_ > 0 && --receivesToFailure_ == 0) {
      status = failureStatus_;
    }
    Request& request = *operation->request;
    Queue& queue = operation->receive ? *request.receives : *request.sends;
    queue.results.push_back({status, status == 0 ? bytes : 0, request.context, operation->context});
    --queue.inFlight;
    --inFlight_;
    if (queue.armed) {
      queue.armed = false;
      SetEvent(queue.event);
    }
  }
  drained_.notify_all();
}

}  // namespace hl
