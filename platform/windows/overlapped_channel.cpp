#include "platform/windows/overlapped_channel.h"

#include <mswsock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/common/udp_runs.h"
#include "platform/windows/registered_io.h"
#include "platform/windows/unique_handle.h"

namespace hl {
namespace {

// Completion keys: the socket's own operations, and the wake-up a stop request posts.
constexpr ULONG_PTR kSocketKey = 1;
constexpr ULONG_PTR kWakeKey = 2;

// Failures of one datagram, not of the socket: it is dropped and the receive posted again.
bool dropsOnlyTheDatagram(int code) { return code == WSAEMSGSIZE || code == WSAECONNRESET; }

struct ReceiveSlot {
  OVERLAPPED overlapped{};
  WSAMSG message{};
  WSABUF data{};
  SOCKADDR_INET from{};
  alignas(WSACMSGHDR) std::array<uint8_t, 64> control{};
};

class OverlappedChannel final : public DatagramChannel {
 public:
  OverlappedChannel(UniqueSocket socket, UniqueHandle port, LPFN_WSARECVMSG receiveMessage)
      : socket_(std::move(socket)),
        port_(std::move(port)),
        receiveMessage_(receiveMessage),
        slots_(kPostedReceives),
        space_(kPostedReceives * kDatagramSlot),
        segmentation_(offersSendSegmentation(socket_.get())) {}

  ~OverlappedChannel() override {
    // The posted receives are cancelled; their buffers must stay until each has ended.
    CancelIoEx(reinterpret_cast<HANDLE>(socket_.get()), nullptr);
    socket_.reset();
    std::array<OVERLAPPED_ENTRY, kPostedReceives> entries;
    while (pending_ > 0) {
      ULONG count = 0;
      if (!GetQueuedCompletionStatusEx(port_.get(), entries.data(), entries.size(), &count,
                                       INFINITE, FALSE)) {
        return;  // the port is broken: the buffers are lost with the process, not freed early
      }
      for (ULONG i = 0; i < count; ++i) {
        if (entries[i].lpCompletionKey == kSocketKey) --pending_;
      }
    }
  }

  Error postAll() {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (Error error = post(i)) return error;
    }
    return {};
  }

  Result<size_t> receive(std::span<UdpDatagram> batch, std::stop_token stop) override {
    if (failure_) return failure_;
    if (stop.stop_requested() || batch.empty()) return size_t{0};
    updateCoalescing(batch);
    const HANDLE port = port_.get();
    std::stop_callback wake(stop, [port] { PostQueuedCompletionStatus(port, 0, kWakeKey, nullptr); });
    batch = batch.first(std::min(batch.size(), kPostedReceives));
    std::array<OVERLAPPED_ENTRY, kPostedReceives> entries;
    for (;;) {
      ULONG count = 0;
      if (!GetQueuedCompletionStatusEx(port, entries.data(), static_cast<ULONG>(batch.size()),
                                       &count, INFINITE, FALSE)) {
        return lastError("GetQueuedCompletionStatusEx");
      }
      size_t kept = 0;
      for (ULONG i = 0; i < count; ++i) {
        if (entries[i].lpCompletionKey == kSocketKey) complete(entries[i], batch, kept);
      }
      if (kept > 0) return kept;  // a failure among them comes with the next call
      if (failure_) return failure_;
      if (stop.stop_requested()) return size_t{0};
    }
  }

  Error send(std::span<const UdpOutgoing> batch) override {
    Error first;
    while (!batch.empty()) {
      const size_t count = segmentation_.load() ? segmentable(batch) : 1;
      Error error = sendMessage(batch.first(count));
      if (error && count > 1) {
        // The system would not cut this run (the path's MTU, say): its datagrams go one by one.
        if (error.hasCode(WSAEINVAL) || error.hasCode(WSAEOPNOTSUPP)) segmentation_ = false;
        error = {};
        for (size_t i = 0; i < count; ++i) {
          if (Error single = sendMessage(batch.subspan(i, 1)); single && !error) error = single;
        }
      }
      if (error && !first) first = std::move(error);
      batch = batch.subspan(count);
    }
    return first;
  }

  SOCKET socket() const override { return socket_.get(); }

 private:
  Error post(size_t index) {
    ReceiveSlot& slot = slots_[index];
    slot.overlapped = {};
    slot.data = {static_cast<ULONG>(kDatagramSlot),
                 reinterpret_cast<char*>(space_.data() + index * kDatagramSlot)};
    slot.message = {};
    slot.message.name = reinterpret_cast<sockaddr*>(&slot.from);
    slot.message.namelen = sizeof slot.from;
    slot.message.lpBuffers = &slot.data;
    slot.message.dwBufferCount = 1;
    slot.message.Control = {static_cast<ULONG>(slot.control.size()),
                            reinterpret_cast<char*>(slot.control.data())};
    for (;;) {
      if (receiveMessage_(socket_.get(), &slot.message, nullptr, &slot.overlapped, nullptr) == 0 ||
          WSAGetLastError() == WSA_IO_PENDING) {
        ++pending_;
        return {};
      }
      const int code = WSAGetLastError();
      if (!dropsOnlyTheDatagram(code)) return socketError("WSARecvMsg", code);
    }
  }

  // Takes one ended receive: its datagram into batch[kept] where it fits, then posts it again.
  void complete(const OVERLAPPED_ENTRY& entry, std::span<UdpDatagram> batch, size_t& kept) {
    --pending_;
    auto& slot = *reinterpret_cast<ReceiveSlot*>(entry.lpOverlapped);
    const size_t index = static_cast<size_t>(&slot - slots_.data());
    DWORD bytes = 0, flags = 0;
    if (!WSAGetOverlappedResult(socket_.get(), &slot.overlapped, &bytes, FALSE, &flags)) {
      const int code = WSAGetLastError();
      if (!dropsOnlyTheDatagram(code)) {
        if (!failure_) failure_ = socketError("WSARecvMsg", code);
        return;
      }
    } else if (kept < batch.size() && bytes <= batch[kept].buffer.size()) {
      UdpDatagram& datagram = batch[kept++];
      std::memcpy(datagram.buffer.data(), slot.data.buf, bytes);
      datagram.size = bytes;
      datagram.segmentSize = coalescedSegmentSize(
          std::span(slot.control).first(std::min<size_t>(slot.message.Control.len, slot.control.size())));
      fromSockaddr(slot.from, datagram);
    }
    if (Error error = post(index); error && !failure_) failure_ = std::move(error);
  }

  Error sendMessage(std::span<const UdpOutgoing> run) {
    std::array<WSABUF, kMaxSegments> buffers;
    for (size_t i = 0; i < run.size(); ++i) {
      buffers[i] = {static_cast<ULONG>(run[i].bytes.size()),
                    reinterpret_cast<char*>(const_cast<uint8_t*>(run[i].bytes.data()))};
    }
    SOCKADDR_INET to;
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr*>(&to);
    message.namelen = toSockaddr(run.front().to, run.front().port, to);
    message.lpBuffers = buffers.data();
    message.dwBufferCount = static_cast<DWORD>(run.size());
    alignas(WSACMSGHDR) std::array<uint8_t, WSA_CMSG_SPACE(sizeof(DWORD))> control{};
    if (run.size() > 1) {
      WSACMSGHDR header{WSA_CMSG_LEN(sizeof(DWORD)), IPPROTO_UDP, kUdpSendMsgSize};
      const auto segment = static_cast<DWORD>(run.front().bytes.size());
      std::memcpy(control.data(), &header, sizeof header);
      std::memcpy(control.data() + WSA_CMSGDATA_ALIGN(sizeof header), &segment, sizeof segment);
      message.Control = {static_cast<ULONG>(control.size()), reinterpret_cast<char*>(control.data())};
    }
    DWORD sent = 0;
    if (WSASendMsg(socket_.get(), &message, 0, &sent, nullptr, nullptr) != 0) {
      return lastSocketError("WSASendMsg");
    }
    return {};
  }

  // Best effort: a system without receive coalescing hands over one datagram per receive.
  void updateCoalescing(std::span<const UdpDatagram> batch) {
    const bool wanted = wantsCoalescing(batch);
    if (wanted == coalescing_ || coalescingRefused_) return;
    if (setReceiveCoalescing(socket_.get(), wanted ? kMaxCoalescedBytes : 0)) {
      coalescing_ = wanted;
    } else {
      coalescingRefused_ = true;
    }
  }

  UniqueSocket socket_;
  UniqueHandle port_;
  const LPFN_WSARECVMSG receiveMessage_;
  // The receiver's own (one at a time): the posted receives and their buffers.
  std::vector<ReceiveSlot> slots_;
  std::vector<uint8_t> space_;
  size_t pending_ = 0;
  Error failure_;
  bool coalescing_ = false;
  bool coalescingRefused_ = false;
  std::atomic<bool> segmentation_;  // senders turn it off when the system refuses a run
};

Result<LPFN_WSARECVMSG> findReceiveMessage(SOCKET socket) {
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG function = nullptr;
  DWORD returned = 0;
  if (WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function,
               sizeof function, &returned, nullptr, nullptr) != 0) {
    return lastSocketError("WSAIoctl WSARecvMsg");
  }
  return function;
}

}  // namespace

Result<std::unique_ptr<DatagramChannel>> createOverlappedChannel(UniqueSocket socket) {
  auto receiveMessage = findReceiveMessage(socket.get());
  if (!receiveMessage) return receiveMessage.error();
  UniqueHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!port) return lastError("CreateIoCompletionPort");
  if (!CreateIoCompletionPort(reinterpret_cast<HANDLE>(socket.get()), port.get(), kSocketKey, 0)) {
    return lastError("CreateIoCompletionPort");
  }
  auto channel = std::make_unique<OverlappedChannel>(std::move(socket), std::move(port), *receiveMessage);
  if (Error error = channel->postAll()) return error;
  return std::unique_ptr<DatagramChannel>(std::move(channel));
}

}  // namespace hl
