#include "platform/linux/linux_udp.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "platform/common/udp_runs.h"
#include "platform/linux/errno_error.h"
#include "platform/linux/unique_fd.h"

namespace hl {
namespace {

// Socket buffers large enough for bursts at several Gbit/s.
constexpr int kSocketBuffer = 7 << 20;
constexpr size_t kMaxBatch = 64;

uint32_t scopeOf(const std::string& zone) {
  if (zone.empty()) return 0;
  uint32_t index = 0;
  const auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
  if (error == std::errc() && end == zone.data() + zone.size()) return index;
  return if_nametoindex(zone.c_str());
}

std::string zoneOf(uint32_t scope) {
  if (scope == 0) return {};
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(scope, name) != nullptr) return name;
  return std::to_string(scope);
}

socklen_t toSockaddr(const IpAddress& address, uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (address.isV4()) {
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, address.bytes(), 4);
    return sizeof in;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  std::memcpy(&in6.sin6_addr, address.bytes(), 16);
  in6.sin6_scope_id = scopeOf(address.zone());
  return sizeof in6;
}

void fromSockaddr(const sockaddr_storage& in, UdpDatagram& out) {
  if (in.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(in);
    std::array<uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &v4.sin_addr, 4);
    out.from = IpAddress::v4(bytes);
    out.fromPort = ntohs(v4.sin_port);
    return;
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(in);
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &v6.sin6_addr, 16);
  out.from = IpAddress::v6(bytes, zoneOf(v6.sin6_scope_id));
  out.fromPort = ntohs(v6.sin6_port);
}

size_t familyIndex(IpFamily family) { return family == IpFamily::kV4 ? 0 : 1; }

// A socket call's failure: the errno's text, and its Windows code as the cause where the table
// knows one, so that the control protocol can answer with the number itself.
Error socketError(const char* what, int code) {
  Error error = errnoError(what, code);
  for (const SocketErrorCode& known : kSocketErrorCodes) {
    if (known.posix == code) return Error::withCause(error.message(), Error::system(known.windows));
  }
  return error;
}

// One family's socket, with the event that wakes its receiver.
struct FamilySocket {
  UniqueFd socket;
  UniqueFd wake;
  std::atomic<bool> blackhole{false};
  std::atomic<bool> segmentation{false};  // the kernel cuts one message into several datagrams
  bool coalescing = false;  // the receiver takes runs of datagrams in one receive (UDP GRO)
};

// Coalesced receives reach the size of an IP packet: only a receiver whose every buffer holds one
// may have them, since the kernel cuts what does not fit.
constexpr size_t kMaxCoalescedBytes = 0xFFFF;

// Best effort: a kernel without UDP GRO hands over one datagram per receive.
void setCoalescing(FamilySocket& socket, std::span<const UdpDatagram> batch) {
  const bool wanted = std::all_of(batch.begin(), batch.end(), [](const UdpDatagram& d) {
    return d.buffer.size() >= kMaxCoalescedBytes;
  });
  if (wanted == socket.coalescing) return;
  const int on = wanted ? 1 : 0;
  if (setsockopt(socket.socket.get(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0) {
    socket.coalescing = wanted;
  }
}

bool supportsSegmentation(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &length) == 0;
}

// A bound socket; no descriptor when the host lacks the family.
Result<UniqueFd> openSocket(int domain, uint16_t port) {
  UniqueFd fd(::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd && errno == EAFNOSUPPORT) return UniqueFd();
  if (!fd) return socketError("socket", errno);
  const int on = 1;
  if (domain == AF_INET6 && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) {
    return errnoError("setsockopt IPV6_V6ONLY", errno);
  }
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    // The forcing variants pass the system's limit when the process may; either is best effort.
    const int force = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (setsockopt(fd.get(), SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) < 0) {
      (void)setsockopt(fd.get(), SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
  sockaddr_storage address;
  const IpAddress any = domain == AF_INET ? IpAddress::v4({}) : IpAddress::v6({});
  const socklen_t length = toSockaddr(any, port, address);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) < 0) {
    return socketError("bind", errno);
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) return 0;
  return ntohs(address.ss_family == AF_INET
                   ? reinterpret_cast<sockaddr_in&>(address).sin_port
                   : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

class LinuxUdpLayer final : public UdpSocketLayer {
 public:
  Result<uint16_t> open(uint16_t port) override {
    std::lock_guard lock(mutex_);
    if (open_.load()) return Error::text("sockets already open");
    auto v4 = openSocket(AF_INET, port);
    if (!v4) return v4.error();
    if (!*v4) return errnoError("socket", EAFNOSUPPORT);
    const uint16_t bound = boundPort(v4->get());
    auto v6 = openSocket(AF_INET6, bound);  // a host without IPv6 runs on IPv4 alone
    if (!v6) return Error::wrap("IPv6 socket", v6.error());
    if (Error error = install(0, std::move(*v4))) return error;
    if (*v6) {
      if (Error error = install(1, std::move(*v6))) return error;
    }
    for (FamilySocket& socket : sockets_) {
      socket.segmentation = socket.socket && supportsSegmentation(socket.socket.get());
      if (Error error = markSocket(socket, mark_)) return error;
    }
    open_.store(true, std::memory_order_release);
    return bound;
  }

  Error setMark(uint32_t mark) override {
    std::lock_guard lock(mutex_);
    for (const FamilySocket& socket : sockets_) {
      if (Error error = markSocket(socket, mark)) return error;
    }
    mark_ = mark;
    return {};
  }

  Error bindToInterface(IpFamily family, uint32_t interfaceIndex, bool blackhole) override {
    FamilySocket& socket = sockets_[familyIndex(family)];
    socket.blackhole.store(blackhole);
    if (!isOpen(socket)) return {};
    char name[IF_NAMESIZE] = {};
    if (interfaceIndex != 0 && if_indextoname(interfaceIndex, name) == nullptr) {
      return errnoError("if_indextoname", errno);
    }
    if (setsockopt(socket.socket.get(), SOL_SOCKET, SO_BINDTODEVICE, name,
                   static_cast<socklen_t>(std::strlen(name))) < 0) {
      return errnoError("setsockopt SO_BINDTODEVICE", errno);
    }
    return {};
  }

  Error send(const IpAddress& to, uint16_t port, std::span<const uint8_t> datagram) override {
    const FamilySocket& socket = sockets_[familyIndex(to.family())];
    if (!isOpen(socket)) return errnoError("sendto", EBADF);
    if (socket.blackhole.load()) return {};
    sockaddr_storage address;
    const socklen_t length = toSockaddr(to, port, address);
    for (;;) {
      if (sendto(socket.socket.get(), datagram.data(), datagram.size(), 0,
                 reinterpret_cast<sockaddr*>(&address), length) >= 0) {
        return {};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoError("sendto", errno);
      pollfd ready{socket.socket.get(), POLLOUT, 0};
      if (poll(&ready, 1, -1) < 0 && errno != EINTR) return errnoError("poll", errno);
    }
  }

  void sendBatch(std::span<const UdpOutgoing> batch) override {
    while (!batch.empty()) {
      // A run of one family, at most one system call's worth.
      const IpFamily family = batch.front().to.family();
      size_t run = 1;
      while (run < batch.size() && run < kMaxBatch && batch[run].to.family() == family) ++run;
      FamilySocket& socket = sockets_[familyIndex(family)];
      sendRun(socket, batch.first(run), socket.segmentation.load());
      batch = batch.subspan(run);
    }
  }

  Result<size_t> receive(IpFamily family, std::span<UdpDatagram> batch,
                         std::stop_token stop) override {
    FamilySocket& socket = sockets_[familyIndex(family)];
    if (!isOpen(socket)) return errnoError("recvmmsg", EBADF);
    const int wake = socket.wake.get();
    std::stop_callback onStop(stop, [wake] {
      const uint64_t one = 1;
      (void)!write(wake, &one, sizeof one);
    });
    batch = batch.first(std::min(batch.size(), kMaxBatch));
    setCoalescing(socket, batch);
    while (!stop.stop_requested()) {
      auto received = receiveReady(socket.socket.get(), batch);
      if (!received) return received.error();
      if (*received > 0) return received;
      std::array<pollfd, 2> ready{{{socket.socket.get(), POLLIN, 0}, {wake, POLLIN, 0}}};
      if (poll(ready.data(), ready.size(), -1) < 0 && errno != EINTR) {
        return errnoError("poll", errno);
      }
    }
    uint64_t drained;
    (void)!read(wake, &drained, sizeof drained);
    return size_t{0};
  }

 private:
  // One message per datagram, or per run of datagrams that the kernel can cut from one message.
  void sendRun(FamilySocket& socket, std::span<const UdpOutgoing> run, bool segmenting) {
    if (!isOpen(socket) || socket.blackhole.load()) return;
    std::array<mmsghdr, kMaxBatch> headers{};
    std::array<iovec, kMaxBatch> vectors{};
    std::array<sockaddr_storage, kMaxBatch> destinations{};
    struct alignas(cmsghdr) Control {
      uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
    };
    std::array<Control, kMaxBatch> controls{};
    std::array<size_t, kMaxBatch + 1> firstOf{};  // each message's first datagram, then the end
    size_t messages = 0;
    for (size_t i = 0; i < run.size(); ++messages) {
      const size_t count = segmenting ? segmentable(run.subspan(i)) : 1;
      msghdr& message = headers[messages].msg_hdr;
      for (size_t k = i; k < i + count; ++k) {
        vectors[k] = {const_cast<uint8_t*>(run[k].bytes.data()), run[k].bytes.size()};
      }
      message.msg_iov = &vectors[i];
      message.msg_iovlen = count;
      message.msg_name = &destinations[messages];
      message.msg_namelen = toSockaddr(run[i].to, run[i].port, destinations[messages]);
      if (count > 1) setSegmentSize(message, controls[messages].bytes, run[i].bytes.size());
      firstOf[messages] = i;
      i += count;
    }
    firstOf[messages] = run.size();
    size_t sent = 0;
    while (sent < messages) {
      const int count = sendmmsg(socket.socket.get(), headers.data() + sent,
                                 static_cast<unsigned>(messages - sent), 0);
      if (count > 0) {
        sent += static_cast<size_t>(count);
      } else if (count < 0 && errno == EINTR) {
        continue;
      } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd ready{socket.socket.get(), POLLOUT, 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR) return;
      } else if (headers[sent].msg_hdr.msg_controllen != 0) {
        // The kernel would not cut this message (EIO: the way out cannot cut any; EINVAL: the
        // datagrams exceed the path's MTU, say): its datagrams go one at a time.
        if (errno == EIO) socket.segmentation = false;
        sendRun(socket, run.subspan(firstOf[sent], firstOf[sent + 1] - firstOf[sent]), false);
        ++sent;
      } else {
        ++sent;  // this message cannot leave (no route, say): drop it, go on with the rest
      }
    }
  }

  static void setSegmentSize(msghdr& message, uint8_t* control, size_t size) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto segment = static_cast<uint16_t>(size);
    std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
  }

  // A socket never marked needs no call for mark 0, which also spares the capability it needs.
  static Error markSocket(const FamilySocket& socket, uint32_t mark) {
    if (!socket.socket) return {};
    uint32_t current = 0;
    socklen_t length = sizeof current;
    if (getsockopt(socket.socket.get(), SOL_SOCKET, SO_MARK, &current, &length) == 0 &&
        current == mark) {
      return {};
    }
    if (setsockopt(socket.socket.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) {
      return socketError("setsockopt SO_MARK", errno);
    }
    return {};
  }

  // The sockets are written once, by open, before open_ is set.
  bool isOpen(const FamilySocket& socket) const {
    return open_.load(std::memory_order_acquire) && socket.socket;
  }

  Error install(size_t index, UniqueFd socket) {
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return errnoError("eventfd", errno);
    sockets_[index].socket = std::move(socket);
    sockets_[index].wake = std::move(wake);
    return {};
  }

  // The size of the datagrams a coalesced receive holds; 0 for a receive of one datagram.
  static size_t segmentSizeOf(msghdr& message) {
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO &&
          header->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(header), sizeof size);
        return size > 0 ? static_cast<size_t>(size) : 0;
      }
    }
    return 0;
  }

  // What the socket holds now, without waiting; datagrams longer than their buffer are dropped.
  static Result<size_t> receiveReady(int fd, std::span<UdpDatagram> batch) {
    std::array<mmsghdr, kMaxBatch> headers{};
    std::array<iovec, kMaxBatch> vectors{};
    std::array<sockaddr_storage, kMaxBatch> sources{};
    struct alignas(cmsghdr) Control {
      uint8_t bytes[CMSG_SPACE(sizeof(int))];
    };
    std::array<Control, kMaxBatch> controls{};
    for (size_t i = 0; i < batch.size(); ++i) {
      vectors[i] = {batch[i].buffer.data(), batch[i].buffer.size()};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &sources[i];
      headers[i].msg_hdr.msg_namelen = sizeof sources[i];
      headers[i].msg_hdr.msg_control = controls[i].bytes;
      headers[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
    int count;
    do {
      count = recvmmsg(fd, headers.data(), static_cast<unsigned>(batch.size()), MSG_DONTWAIT,
                       nullptr);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return errnoError("recvmmsg", errno);
    }
    size_t kept = 0;
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
      if (headers[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      // Keep each buffer with its bytes: swap the entry into place rather than copy.
      std::swap(batch[kept], batch[i]);
      batch[kept].size = headers[i].msg_len;
      batch[kept].segmentSize = segmentSizeOf(headers[i].msg_hdr);
      fromSockaddr(sources[i], batch[kept]);
      ++kept;
    }
    return kept;
  }

  std::mutex mutex_;  // serialises open and setMark; guards mark_
  uint32_t mark_ = 0;
  std::array<FamilySocket, 2> sockets_;  // IPv4, IPv6; their descriptors are set once by open
  std::atomic<bool> open_{false};
};

}  // namespace

std::unique_ptr<UdpSocketLayer> LinuxUdp::createSocketLayer() {
  return std::make_unique<LinuxUdpLayer>();
}

}  // namespace hl
