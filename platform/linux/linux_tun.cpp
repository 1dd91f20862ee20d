/*
 * Makes a TUN device whose packets carry virtio-net headers and presents it as a Wintun adapter
 * with sessions. The adapter owns the device descriptor and a session borrows it, so the adapter
 * must outlive its sessions. Inbound, one read may hold a super-packet, which a splitter hands out
 * packet by packet; outbound, a burst passes through a coalescer and each result is written in one
 * call. The descriptor does not block: waiting happens in poll, next to an eventfd that a stop
 * request signals.
 */
#include "platform/linux/linux_tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/linux/errno_error.h"
#include "platform/linux/tun_offload.h"
#include "platform/linux/unique_fd.h"

namespace hl {
namespace {

constexpr uint32_t kPropVirtualType = 53;  // IF_TYPE_PROP_VIRTUAL
// Room for the largest super-packet the stack hands over, with its header.
constexpr size_t kReadSpace = VirtioNetHeader::kSize + 0x10000;

Error checkInterfaceName(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return Error::text("interface name \"" + std::string(name) +
                       "\" must have 1 to 15 bytes on Linux");
  }
  for (char c : name) {
    // Without the cast, bytes from 0x80 up are negative where char is signed and would be refused
    // as control characters.
    if (c == '/' || c == ':' || c == '\0' || static_cast<unsigned char>(c) <= ' ') {
      return Error::text("interface name \"" + std::string(name) +
                         "\" has a character Linux does not allow");
    }
  }
  return {};
}

Error setLinkUp(const char* name) {
  UniqueFd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) return errnoError("socket", errno);
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(control.get(), SIOCGIFFLAGS, &request) < 0) return errnoError("SIOCGIFFLAGS", errno);
  // SIOCSIFFLAGS replaces the flags, so IFF_UP is added to those just read.
  request.ifr_flags |= IFF_UP;
  if (ioctl(control.get(), SIOCSIFFLAGS, &request) < 0) return errnoError("SIOCSIFFLAGS", errno);
  return {};
}

// The virtio-net header as this code reads and writes it, whatever the host's byte order and
// whoever set the device up before.
Error setHeaderLayout(int tun) {
  int size = VirtioNetHeader::kSize;
  if (ioctl(tun, TUNSETVNETHDRSZ, &size) < 0) return errnoError("TUNSETVNETHDRSZ", errno);
  int littleEndian = 1;
  if (ioctl(tun, TUNSETVNETLE, &littleEndian) < 0) return errnoError("TUNSETVNETLE", errno);
  return {};
}

// Reads and writes with virtio-net headers: TCP super-packets from the stack are cut into the
// segments the engine seals, and the segments of a burst are merged before the stack sees them.
class TunSession final : public WintunSession {
 public:
  TunSession(int tun, UniqueFd wake) : tun_(tun), wake_(std::move(wake)) {}

  Result<size_t> receivePacket(std::span<uint8_t> buffer, std::stop_token stop) override {
    // Runs on the thread that requests the stop, or right here if the stop came earlier; the write
    // makes the poll below return.
    std::stop_callback onStop(stop, [this] {
      const uint64_t one = 1;
      (void)!write(wake_.get(), &one, sizeof one);
    });
    while (!stop.stop_requested()) {
      // Tried before waiting, because packets may be left in the splitter from an earlier read and
      // poll knows nothing of those.
      auto size = tryReceivePacket(buffer);
      if (!size || *size > 0) return size;
      std::array<pollfd, 2> ready{{{tun_, POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
      if (poll(ready.data(), ready.size(), -1) < 0 && errno != EINTR) {
        return errnoError("poll", errno);
      }
      if (ready[0].revents & (POLLERR | POLLHUP)) return Error::system(win::kHandleEof);
    }
    // Sets the count back to zero, or poll would return at once in a later call. wake_ does not
    // block, so an empty counter does not hold up the return.
    uint64_t drained;
    (void)!read(wake_.get(), &drained, sizeof drained);
    return size_t{0};
  }

  Result<size_t> tryReceivePacket(std::span<uint8_t> buffer) override {
    for (;;) {
      // The splitter is emptied first, since the next read overwrites the buffer its packets come
      // from. A super-packet of three segments thus serves three calls with one read; a result of
      // 0 means that nothing is waiting.
      if (const size_t size = splitter_.next(buffer)) return size;
      const ssize_t got = read(tun_, read_.data(), read_.size());
      if (got > 0) {
        // A read the kernel should not have made is dropped like a packet lost on the way.
        (void)splitter_.start(std::span(read_).first(static_cast<size_t>(got)));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return size_t{0};
      if (got == 0 || errno == EBADFD || errno == EIO) return Error::system(win::kHandleEof);
      return errnoError("read", errno);
    }
  }

  Error sendPacket(std::span<const uint8_t> packet) override {
    // A zero header says no segmentation and no checksum left to complete. writev puts it in front
    // of the packet without joining the two in a buffer first; the casts are there because iovec
    // has no const form.
    static constexpr std::array<uint8_t, VirtioNetHeader::kSize> kPlain{};
    const std::array<iovec, 2> parts{{{const_cast<uint8_t*>(kPlain.data()), kPlain.size()},
                                      {const_cast<uint8_t*>(packet.data()), packet.size()}}};
    return writeToDevice(parts);
  }

  void sendPackets(std::span<const std::span<const uint8_t>> packets) override {
    std::lock_guard lock(coalescing_);
    for (std::span<const uint8_t> packet : packets) {
      // A packet the coalescer does not take closes the batch: what was gathered is written out
      // and the packet is offered again. The drain after the loop leaves nothing held back between
      // calls.
      if (coalescer_.add(packet)) continue;
      drainLocked();
      (void)coalescer_.add(packet);
    }
    drainLocked();
  }

 private:
  void drainLocked() {
    coalescer_.drain([this](std::span<const uint8_t> bytes) {
      const std::array<iovec, 1> whole{{{const_cast<uint8_t*>(bytes.data()), bytes.size()}}};
      const Error error = writeToDevice(whole);
      // Only a merged packet has smaller pieces to fall back on; a plain one that was refused is
      // dropped.
      if (error && merged(bytes)) writeSegments(bytes);
    });
  }

  static bool merged(std::span<const uint8_t> bytes) {
    return VirtioNetHeader::read(bytes.first<VirtioNetHeader::kSize>()).gsoType !=
           VirtioNetHeader::kGsoNone;
  }

  // A merged packet the device refused goes as the segments it was made of.
  void writeSegments(std::span<const uint8_t> bytes) {
    // Not splitter_, which belongs to the reader and may be halfway through a super-packet of its
    // own.
    SegmentSplitter splitter;
    if (splitter.start(bytes)) return;
    // The leading kSize bytes stay zero and serve as the plain header of each segment placed
    // behind them.
    std::array<uint8_t, VirtioNetHeader::kSize + 0xFFFF> segment{};
    const std::span<uint8_t> packet = std::span(segment).subspan(VirtioNetHeader::kSize);
    while (const size_t size = splitter.next(packet)) {
      const std::array<iovec, 1> whole{{{segment.data(), VirtioNetHeader::kSize + size}}};
      (void)writeToDevice(whole);
    }
  }

  template <size_t N>
  Error writeToDevice(const std::array<iovec, N>& parts) {
    for (;;) {
      if (writev(tun_, parts.data(), static_cast<int>(N)) >= 0) return {};
      if (errno == EINTR) continue;
      // A full queue drops the packet, as a full ring does.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Error::system(win::kBufferOverflow);
      return errnoError("write", errno);
    }
  }

  const int tun_;  // owned by the adapter
  UniqueFd wake_;
  // The reader's: the last read and the packets still to be taken from it.
  std::vector<uint8_t> read_ = std::vector<uint8_t>(kReadSpace);
  SegmentSplitter splitter_;
  std::mutex coalescing_;
  SegmentCoalescer coalescer_;  // under coalescing_
};

class TunAdapter final : public WintunAdapter {
 public:
  TunAdapter(UniqueFd tun, std::string name, uint32_t index)
      : tun_(tun.release()), name_(std::move(name)), index_(index) {}
  ~TunAdapter() override { ::close(tun_); }  // the interface goes with its last descriptor

  uint64_t luid() override { return luidOfInterfaceIndex(index_); }

  Result<std::unique_ptr<WintunSession>> startSession(uint32_t) override {
    if (Error error = setLinkUp(name_.c_str())) return error;
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return errnoError("eventfd", errno);
    return std::unique_ptr<WintunSession>(std::make_unique<TunSession>(tun_, std::move(wake)));
  }

 private:
  const int tun_;
  const std::string name_;
  const uint32_t index_;
};

}  // namespace

uint64_t luidOfInterface(uint32_t ifType, uint32_t index) {
  // Type in bits 48 to 63, index in bits 24 to 47: type 53 with index 3 gives 0x0035000003000000.
  return uint64_t{ifType & 0xFFFF} << 48 | (uint64_t{index} & 0xFFFFFF) << 24;
}

uint32_t ifTypeOfLinkType(uint16_t linkType) {
  switch (linkType) {
    case ARPHRD_ETHER: return 6;        // IF_TYPE_ETHERNET_CSMACD
    case ARPHRD_LOOPBACK: return 24;    // IF_TYPE_SOFTWARE_LOOPBACK
    default: return kPropVirtualType;   // ARPHRD_NONE (TUN) and whatever else Linux has
  }
}

// Matches what luidOfInterface gives for the type ifTypeOfLinkType returns for ARPHRD_NONE, so
// both routes name a TUN interface alike.
uint64_t luidOfInterfaceIndex(uint32_t index) { return luidOfInterface(kPropVirtualType, index); }

void LinuxTun::setLogger(DriverLogger logger) { logger_ = std::move(logger); }

Result<std::unique_ptr<WintunAdapter>> LinuxTun::createAdapter(std::string_view name,
                                                               std::string_view,
                                                               const std::optional<Guid>&) {
  if (Error error = checkInterfaceName(name)) return error;
  // tryReceivePacket relies on O_NONBLOCK to learn from EAGAIN that the queue is empty. Each early
  // return below closes the descriptor and with it removes the interface.
  UniqueFd tun(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (tun.get() < 0) return errnoError("open /dev/net/tun", errno);
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  // IFF_NO_PI leaves out the 4-byte packet information, so the virtio-net header comes first in
  // each read.
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (ioctl(tun.get(), TUNSETIFF, &request) < 0) return errnoError("TUNSETIFF", errno);
  if (Error error = setHeaderLayout(tun.get())) return error;
  // Without the offloads the device still works, one wire-sized packet at a time.
  const unsigned long offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (ioctl(tun.get(), TUNSETOFFLOAD, offloads) < 0 && logger_) {
    logger_(DriverLogLevel::kWarning,
            "TCP offloads unavailable: " + errnoError("TUNSETOFFLOAD", errno).message());
  }
  const std::string created(request.ifr_name);
  // The kernel fills in a pattern: tun%d could become tun0, a name the caller did not ask for.
  if (created != name) return Error::text("the kernel named the interface " + created);
  UniqueFd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) return errnoError("socket", errno);
  if (ioctl(control.get(), SIOCGIFINDEX, &request) < 0) return errnoError("SIOCGIFINDEX", errno);
  const auto index = static_cast<uint32_t>(request.ifr_ifindex);
  if (logger_) logger_(DriverLogLevel::kInfo, "Created TUN interface " + created);
  return std::unique_ptr<WintunAdapter>(std::make_unique<TunAdapter>(std::move(tun), created, index));
}

Result<uint32_t> LinuxTun::runningDriverVersion() {
  utsname name{};
  if (uname(&name) < 0) return errnoError("uname", errno);
  unsigned major = 0, minor = 0;
  // A release of 6.8.0-generic gives 6 and 8, returned as 0x00060008; what follows the minor
  // number is ignored.
  if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) {
    return Error::text("unreadable kernel release " + std::string(name.release));
  }
  return (major & 0xFFFF) << 16 | (minor & 0xFFFF);
}

}  // namespace hl
