/*
 * Moves UDP datagrams between callers' buffers and one registered memory region, copying on the
 * way in and out. start() registers the region, builds the queues and posts every receive slot.
 * receive() copies ended receives out and posts their slots again, sleeping when none are ready;
 * send() copies datagrams into free slots and commits them together. Both directions share one
 * request queue, guarded by requestMutex_, while sendMutex_ keeps batches of sends apart. A slot's
 * number travels as its request's context and identifies the slot on completion.
 */
#include "platform/windows/rio_channel.h"

#include <mswsock.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/windows/overlapped_io.h"
#include "platform/windows/unique_handle.h"

namespace hl {
namespace {

constexpr size_t kSendSlots = 64;
constexpr size_t kControlSpace = 64;
constexpr size_t kAddressSpace = 32;  // a SOCKADDR_INET, rounded up

// Failures that concern one datagram and leave the socket usable, so the receive slot is simply
// posted again.
bool dropsOnlyTheDatagram(LONG code) { return code == WSAEMSGSIZE || code == WSAECONNRESET; }

// Where each buffer lies in the registered region: the receive slots' data, then the send slots'
// data, then every slot's address, then the receive slots' control data.
struct Layout {
  // Slots below kPostedReceives receive and the rest send, so the first send slot is number
  // kPostedReceives.
  static constexpr size_t kSlots = kPostedReceives + kSendSlots;
  static ULONG data(size_t slot) { return static_cast<ULONG>(slot * kDatagramSlot); }
  static ULONG address(size_t slot) {
    return static_cast<ULONG>(kSlots * kDatagramSlot + slot * kAddressSpace);
  }
  // For receive slots only: kBytes reserves control space for kPostedReceives slots, so a send
  // slot's offset would lie at or past the region's end.
  static ULONG control(size_t slot) {
    return static_cast<ULONG>(kSlots * (kDatagramSlot + kAddressSpace) + slot * kControlSpace);
  }
  static constexpr size_t kBytes = kSlots * (kDatagramSlot + kAddressSpace) + kPostedReceives * kControlSpace;
};

struct RegionFree {
  void operator()(uint8_t* region) const noexcept { VirtualFree(region, 0, MEM_RELEASE); }
};

class RioChannel final : public DatagramChannel {
 public:
  RioChannel(const RIO_EXTENSION_FUNCTION_TABLE& rio, UniqueSocket socket)
      : rio_(rio), socket_(std::move(socket)) {}

  // Requests must end before the queues and memory they use go away, so the socket closes first;
  // the region is freed after this body, with the members. The checks allow for a start() that
  // failed midway.
  ~RioChannel() override {
    socket_.reset();  // ends the request queue and its requests
    if (receiveQueue_) rio_.RIOCloseCompletionQueue(receiveQueue_);
    if (sendQueue_) rio_.RIOCloseCompletionQueue(sendQueue_);
    if (buffer_ != kRioInvalidBufferId) rio_.RIODeregisterBuffer(buffer_);
  }

  // Runs once, before any other method; after an error the channel is fit only for destruction.
  Error start() {
    region_.reset(static_cast<uint8_t*>(
        VirtualAlloc(nullptr, Layout::kBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)));
    if (!region_) return lastError("VirtualAlloc");
    buffer_ = rio_.RIORegisterBuffer(reinterpret_cast<PCHAR>(region_.get()), Layout::kBytes);
    if (buffer_ == kRioInvalidBufferId) return lastSocketError("RIORegisterBuffer");
    for (auto [queue, event, size] : {std::tuple{&receiveQueue_, &receiveEvent_, kPostedReceives},
                                      std::tuple{&sendQueue_, &sendEvent_, kSendSlots}}) {
      auto created = createManualEvent();
      if (!created) return created.error();
      *event = std::move(*created);
      RIO_NOTIFICATION_COMPLETION notification{};
      notification.Type = kRioEventCompletion;
      notification.Event.EventHandle = event->get();
      // RIONotify clears the event as it arms it. Left set by an earlier completion, this
      // manual-reset event would make every later wait return at once.
      notification.Event.NotifyReset = TRUE;
      *queue = rio_.RIOCreateCompletionQueue(static_cast<DWORD>(size), &notification);
      if (!*queue) return lastSocketError("RIOCreateCompletionQueue");
    }
    auto stopEvent = createManualEvent();
    if (!stopEvent) return stopEvent.error();
    stopEvent_ = std::move(*stopEvent);
    // The limits equal the slot counts, so a request that has a slot also has room in the queues.
    requests_ = rio_.RIOCreateRequestQueue(socket_.get(), kPostedReceives, 1, kSendSlots, 1,
                                           receiveQueue_, sendQueue_, this);
    if (!requests_) return lastSocketError("RIOCreateRequestQueue");
    for (size_t i = 0; i < kSendSlots; ++i) freeSendSlots_.push_back(kPostedReceives + i);
    std::lock_guard lock(requestMutex_);
    for (size_t i = 0; i < kPostedReceives; ++i) {
      if (Error error = postReceive(i)) return error;
    }
    return commitReceives();
  }

  // Blocks until it can return the number of datagrams put at the front of `batch`; 0 means a stop
  // or an empty batch. Once failure_ is set, every later call returns it.
  Result<size_t> receive(std::span<UdpDatagram> batch, std::stop_token stop) override {
    if (failure_) return failure_;
    if (stop.stop_requested() || batch.empty()) return size_t{0};
    updateCoalescing(batch);
    // Cleared before the callback exists: if a stop is already requested, the callback runs inside
    // its constructor, and a later reset would erase that signal.
    ResetEvent(stopEvent_.get());
    const HANDLE stopEvent = stopEvent_.get();
    std::stop_callback wake(stop, [stopEvent] { SetEvent(stopEvent); });
    // Keeps the dequeue within `results` and takes no more completions than `batch` has entries;
    // the others stay queued for the next call.
    batch = batch.first(std::min(batch.size(), kPostedReceives));
    std::array<RIORESULT, kPostedReceives> results;
    for (;;) {
      const ULONG count = rio_.RIODequeueCompletion(receiveQueue_, results.data(),
                                                    static_cast<ULONG>(batch.size()));
      if (count == kRioCorruptCq) return Error::text("RIODequeueCompletion: corrupt completion queue");
      if (count > 0) {
        const size_t kept = complete(std::span(results).first(count), batch);
        if (kept > 0) return kept;  // a failure among them comes with the next call
        if (failure_) return failure_;
        // Every completion was dropped, so look again: returning 0 would read as a stop.
        continue;
      }
      if (stop.stop_requested()) return size_t{0};
      // Armed only after the queue was found empty. A completion arriving in between is not lost,
      // because RIONotify also signals for results already queued.
      if (Error error = notify(receiveQueue_)) return error;
      const HANDLE events[2] = {receiveEvent_.get(), stopEvent};
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_FAILED) {
        return lastError("WaitForMultipleObjects");
      }
    }
  }

  // One bad datagram does not hold back the rest: the loop goes on and the first error is
  // returned. The statuses of ended sends are not reported.
  Error send(std::span<const UdpOutgoing> batch) override {
    std::lock_guard sending(sendMutex_);
    Error first;
    for (const UdpOutgoing& datagram : batch) {
      Error error = datagram.bytes.size() > kDatagramSlot ? socketError("RIOSendEx", WSAEMSGSIZE)
                                                          : sendOne(datagram);
      if (error && !first) first = std::move(error);
    }
    std::lock_guard lock(requestMutex_);
    // Committed even after an error, since sends queued before it are still deferred.
    if (!rio_.RIOSendEx(requests_, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                        kRioMsgCommitOnly, nullptr) &&
        !first) {
      first = lastSocketError("RIOSendEx");
    }
    return first;
  }

  SOCKET socket() const override { return socket_.get(); }

 private:
  RIO_BUF part(ULONG offset, size_t length) const {
    return {buffer_, offset, static_cast<ULONG>(length)};
  }

  // Under requestMutex_: request queues take one caller at a time.
  Error postReceive(size_t slot) {
    RIO_BUF data = part(Layout::data(slot), kDatagramSlot);
    RIO_BUF from = part(Layout::address(slot), sizeof(SOCKADDR_INET));
    RIO_BUF control = part(Layout::control(slot), kControlSpace);
    // coalescedSegmentSize() reads the whole space, so a header left from the slot's previous
    // datagram could give the next one a false segment size.
    std::memset(region_.get() + Layout::control(slot), 0, kControlSpace);
    if (!rio_.RIOReceiveEx(requests_, &data, 1, nullptr, &from, &control, nullptr, kRioMsgDefer,
                           reinterpret_cast<PVOID>(slot))) {
      return lastSocketError("RIOReceiveEx");
    }
    return {};
  }

  Error commitReceives() {
    if (!rio_.RIOReceiveEx(requests_, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                           kRioMsgCommitOnly, nullptr)) {
      return lastSocketError("RIOReceiveEx");
    }
    return {};
  }

  // Arms the queue's event; one already armed stays so.
  Error notify(RIO_CQ queue) {
    const INT code = rio_.RIONotify(queue);
    if (code != 0 && code != WSAEALREADY) return socketError("RIONotify", code);
    return {};
  }

  // Takes ended receives into the front of `batch` where they fit and posts them again.
  size_t complete(std::span<const RIORESULT> results, std::span<UdpDatagram> batch) {
    size_t kept = 0;
    std::lock_guard lock(requestMutex_);
    for (const RIORESULT& result : results) {
      const auto slot = static_cast<size_t>(result.RequestContext);
      if (slot >= kPostedReceives) continue;
      if (result.Status != 0 && !dropsOnlyTheDatagram(result.Status)) {
        // The first failure is the one kept, and this slot is not posted again.
        if (!failure_) failure_ = socketError("RIOReceiveEx", result.Status);
        continue;
      }
      // A datagram larger than the caller's buffer is dropped whole, not cut.
      if (result.Status == 0 && kept < batch.size() &&
          result.BytesTransferred <= batch[kept].buffer.size()) {
        takeDatagram(slot, result.BytesTransferred, batch[kept++]);
      }
      // Must follow the copy: once posted, the slot may be overwritten by another datagram.
      if (Error error = postReceive(slot); error && !failure_) failure_ = std::move(error);
    }
    if (Error error = commitReceives(); error && !failure_) failure_ = std::move(error);
    return kept;
  }

  void takeDatagram(size_t slot, size_t size, UdpDatagram& datagram) {
    std::memcpy(datagram.buffer.data(), region_.get() + Layout::data(slot), size);
    datagram.size = size;
    datagram.segmentSize = coalescedSegmentSize(
        std::span(region_.get() + Layout::control(slot), kControlSpace));
    SOCKADDR_INET from;
    std::memcpy(&from, region_.get() + Layout::address(slot), sizeof from);
    fromSockaddr(from, datagram);
  }

  // Under sendMutex_.
  Error sendOne(const UdpOutgoing& datagram) {
    // Comes before locking requestMutex_, which takeSendSlot() may lock itself; one thread cannot
    // lock a std::mutex twice.
    auto slot = takeSendSlot();
    if (!slot) return slot.error();
    std::memcpy(region_.get() + Layout::data(*slot), datagram.bytes.data(), datagram.bytes.size());
    SOCKADDR_INET to;
    toSockaddr(datagram.to, datagram.port, to);
    std::memcpy(region_.get() + Layout::address(*slot), &to, sizeof to);
    RIO_BUF data = part(Layout::data(*slot), datagram.bytes.size());
    RIO_BUF remote = part(Layout::address(*slot), sizeof to);
    std::lock_guard lock(requestMutex_);
    if (!rio_.RIOSendEx(requests_, &data, 1, nullptr, &remote, nullptr, nullptr, kRioMsgDefer,
                        reinterpret_cast<PVOID>(*slot))) {
      // A refused request yields no completion, so nothing else would return the slot.
      freeSendSlots_.push_back(*slot);
      return lastSocketError("RIOSendEx");
    }
    return {};
  }

  // A send slot whose last send has ended, waiting for one while every slot is in flight.
  Result<size_t> takeSendSlot() {
    // Ended sends are collected only here, when the free list has run out.
    while (freeSendSlots_.empty()) {
      std::array<RIORESULT, kSendSlots> results;
      const ULONG count = rio_.RIODequeueCompletion(sendQueue_, results.data(), kSendSlots);
      if (count == kRioCorruptCq) return Error::text("RIODequeueCompletion: corrupt completion queue");
      for (ULONG i = 0; i < count; ++i) {
        freeSendSlots_.push_back(static_cast<size_t>(results[i].RequestContext));
      }
      if (count > 0) break;
      {
        // The sends holding the slots may still be deferred; uncommitted, they would never end and
        // the wait below could last forever. The lock is released before that wait so that the
        // receiver can go on posting.
        std::lock_guard lock(requestMutex_);
        if (!rio_.RIOSendEx(requests_, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                            kRioMsgCommitOnly, nullptr)) {
          return lastSocketError("RIOSendEx");
        }
      }
      if (Error error = notify(sendQueue_)) return error;
      if (WaitForSingleObject(sendEvent_.get(), INFINITE) == WAIT_FAILED) {
        return lastError("WaitForSingleObject");
      }
    }
    const size_t slot = freeSendSlots_.back();
    freeSendSlots_.pop_back();
    return slot;
  }

  void updateCoalescing(std::span<const UdpDatagram> batch) {
    const bool wanted = wantsCoalescing(batch);
    // A refusal is remembered, so the system is not asked again on each receive.
    if (wanted == coalescing_ || coalescingRefused_) return;
    if (setReceiveCoalescing(socket_.get(), wanted ? kMaxCoalescedBytes : 0)) {
      coalescing_ = wanted;
    } else {
      coalescingRefused_ = true;
    }
  }

  const RIO_EXTENSION_FUNCTION_TABLE rio_;
  UniqueSocket socket_;
  std::unique_ptr<uint8_t, RegionFree> region_;
  RIO_BUFFERID buffer_ = kRioInvalidBufferId;
  RIO_CQ receiveQueue_ = nullptr;
  RIO_CQ sendQueue_ = nullptr;
  UniqueHandle receiveEvent_, sendEvent_, stopEvent_;
  RIO_RQ requests_ = nullptr;
  std::mutex requestMutex_;  // guards calls on requests_ (receiver and senders share it)
  std::mutex sendMutex_;     // guards sendQueue_'s dequeues and freeSendSlots_; taken first
  std::vector<size_t> freeSendSlots_;
  // The receiver's own (one at a time).
  Error failure_;
  bool coalescing_ = false;
  bool coalescingRefused_ = false;
};

}  // namespace

Result<std::unique_ptr<DatagramChannel>> createRioChannel(const RIO_EXTENSION_FUNCTION_TABLE& rio,
                                                          UniqueSocket socket) {
  auto channel = std::make_unique<RioChannel>(rio, std::move(socket));
  // On an error the partly started channel is destroyed here, closing the socket it took over.
  if (Error error = channel->start()) return error;
  return std::unique_ptr<DatagramChannel>(std::move(channel));
}

}  // namespace hl
