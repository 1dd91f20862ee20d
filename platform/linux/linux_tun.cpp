#include "platform/linux/linux_tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/errno_error.h"
#include "platform/linux/unique_fd.h"

namespace hl {
namespace {

constexpr uint32_t kPropVirtualType = 53;  // IF_TYPE_PROP_VIRTUAL

Error checkInterfaceName(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return Error::text("interface name \"" + std::string(name) +
                       "\" must have 1 to 15 bytes on Linux");
  }
  for (char c : name) {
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
  request.ifr_flags |= IFF_UP;
  if (ioctl(control.get(), SIOCSIFFLAGS, &request) < 0) return errnoError("SIOCSIFFLAGS", errno);
  return {};
}

class TunSession final : public WintunSession {
 public:
  TunSession(int tun, int wake) : tun_(tun), wake_(wake) {}

  Result<size_t> receivePacket(std::span<uint8_t> buffer, std::stop_token stop) override {
    std::stop_callback onStop(stop, [this] {
      const uint64_t one = 1;
      (void)!write(wake_.get(), &one, sizeof one);
    });
    while (!stop.stop_requested()) {
      const ssize_t got = read(tun_, buffer.data(), buffer.size());
      if (got > 0) return static_cast<size_t>(got);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0 || errno == EBADFD || errno == EIO) return Error::system(win::kHandleEof);
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoError("read", errno);
      std::array<pollfd, 2> ready{{{tun_, POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
      if (poll(ready.data(), ready.size(), -1) < 0 && errno != EINTR) {
        return errnoError("poll", errno);
      }
      if (ready[0].revents & (POLLERR | POLLHUP)) return Error::system(win::kHandleEof);
    }
    uint64_t drained;
    (void)!read(wake_.get(), &drained, sizeof drained);
    return size_t{0};
  }

  Result<size_t> tryReceivePacket(std::span<uint8_t> buffer) override {
    for (;;) {
      const ssize_t got = read(tun_, buffer.data(), buffer.size());
      if (got > 0) return static_cast<size_t>(got);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return size_t{0};
      if (got == 0 || errno == EBADFD || errno == EIO) return Error::system(win::kHandleEof);
      return errnoError("read", errno);
    }
  }

  Error sendPacket(std::span<const uint8_t> packet) override {
    for (;;) {
      if (write(tun_, packet.data(), packet.size()) >= 0) return {};
      if (errno == EINTR) continue;
      // A full queue drops the packet, as a full ring does.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Error::system(win::kBufferOverflow);
      return errnoError("write", errno);
    }
  }

 private:
  const int tun_;  // owned by the adapter
  UniqueFd wake_;
};

class TunAdapter final : public WintunAdapter {
 public:
  TunAdapter(UniqueFd tun, std::string name, uint32_t index)
      : tun_(tun.release()), name_(std::move(name)), index_(index) {}
  ~TunAdapter() override { ::close(tun_); }  // the interface goes with its last descriptor

  uint64_t luid() override { return luidOfInterfaceIndex(index_); }

  Result<std::unique_ptr<WintunSession>> startSession(uint32_t) override {
    if (Error error = setLinkUp(name_.c_str())) return error;
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return errnoError("eventfd", errno);
    return std::unique_ptr<WintunSession>(std::make_unique<TunSession>(tun_, wake));
  }

 private:
  const int tun_;
  const std::string name_;
  const uint32_t index_;
};

}  // namespace

uint64_t luidOfInterface(uint32_t ifType, uint32_t index) {
  return uint64_t{ifType & 0xFFFF} << 48 | (uint64_t{index} & 0xFFFFFF) << 24;
}

uint32_t ifTypeOfLinkType(uint16_t linkType) {
  switch (linkType) {
    case ARPHRD_ETHER: return 6;        // IF_TYPE_ETHERNET_CSMACD
    case ARPHRD_LOOPBACK: return 24;    // IF_TYPE_SOFTWARE_LOOPBACK
    default: return kPropVirtualType;   // ARPHRD_NONE (TUN) and whatever else Linux has
  }
}

uint64_t luidOfInterfaceIndex(uint32_t index) { return luidOfInterface(kPropVirtualType, index); }

void LinuxTun::setLogger(DriverLogger logger) { logger_ = std::move(logger); }

Result<std::unique_ptr<WintunAdapter>> LinuxTun::createAdapter(std::string_view name,
                                                               std::string_view,
                                                               const std::optional<Guid>&) {
  if (Error error = checkInterfaceName(name)) return error;
  UniqueFd tun(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (tun.get() < 0) return errnoError("open /dev/net/tun", errno);
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(tun.get(), TUNSETIFF, &request) < 0) return errnoError("TUNSETIFF", errno);
  const std::string created(request.ifr_name);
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
  if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) {
    return Error::text("unreadable kernel release " + std::string(name.release));
  }
  return (major & 0xFFFF) << 16 | (minor & 0xFFFF);
}

}  // namespace hl
