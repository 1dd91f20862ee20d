#include "tests/e2e/relay/direction_relay.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <vector>

#include "platform/linux/errno_error.h"

namespace hl::relay {
namespace {

constexpr size_t kBatch = 64;
constexpr size_t kLargestDatagram = 65536;
// A run of datagrams leaves as one message that the kernel cuts (UDP segmentation), as the
// tunnel's own runs arrive as one (UDP GRO): one system call and one pass through the stack per
// run instead of per datagram is what lets the relay keep up with the tunnel.
constexpr size_t kRunLength = 64;
constexpr size_t kRunBytes = 65000;
constexpr int kSocketBuffer = 8 << 20;  // bursts of a fast sender wait here, not in a drop

void setBuffer(int fd, int forced, int plain) {
  // The forced size passes the system's limit, which root may do; others get what the limit is.
  if (setsockopt(fd, SOL_SOCKET, forced, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
  }
}

Result<UniqueFd> openSide(const RelaySide& side) {
  UniqueFd fd(socket(side.local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return errnoError("socket", errno);
  const int on = 1;
  if (side.local.family() == AF_INET6) {
    (void)setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  (void)setsockopt(fd.get(), SOL_UDP, UDP_GRO, &on, sizeof on);  // best effort
  setBuffer(fd.get(), SO_RCVBUFFORCE, SO_RCVBUF);
  setBuffer(fd.get(), SO_SNDBUFFORCE, SO_SNDBUF);
  if (bind(fd.get(), side.local.get(), side.local.length) != 0) return errnoError("bind", errno);
  return fd;
}

bool sameAddress(const sockaddr_storage& a, const SocketAddress& b) {
  if (a.ss_family != b.family()) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b.storage);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b.storage);
  return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
}

double realSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One write, so that lines of the two directions never interleave.
void say(const std::string& line) {
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

size_t ipOverhead(const SocketAddress& destination) {
  return (destination.family() == AF_INET6 ? 40 : 20) + 8;
}

}  // namespace

Result<std::array<UniqueFd, 2>> openSides(const std::array<RelaySide, 2>& sides) {
  auto a = openSide(sides[0]);
  if (!a) return Error::wrap("side a", a.error());
  auto b = openSide(sides[1]);
  if (!b) return Error::wrap("side b", b.error());
  return std::array<UniqueFd, 2>{std::move(*a), std::move(*b)};
}

Result<std::unique_ptr<DirectionRelay>> DirectionRelay::create(
    std::string name, const Impairments& impairments, uint64_t seed, const UniqueFd& from,
    const UniqueFd& to, const SocketAddress& source, const SocketAddress& destination) {
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return errnoError("eventfd", errno);
  std::unique_ptr<std::FILE, FileCloser> capture;
  if (!impairments.capture.empty()) {
    capture.reset(std::fopen(impairments.capture.c_str(), "wb"));
    if (!capture) return errnoError((name + ": capture " + impairments.capture).c_str(), errno);
  }
  return std::unique_ptr<DirectionRelay>(
      new DirectionRelay(std::move(name), impairments, seed, from.get(), to.get(), source,
                         destination, std::move(wake), std::move(capture)));
}

DirectionRelay::DirectionRelay(std::string name, const Impairments& impairments, uint64_t seed,
                               int from, int to, const SocketAddress& source,
                               const SocketAddress& destination, UniqueFd wake,
                               std::unique_ptr<std::FILE, FileCloser> capture)
    : name_(std::move(name)),
      impairments_(impairments),
      from_(from),
      to_(to),
      source_(source),
      destination_(destination),
      wake_(std::move(wake)),
      capture_(std::move(capture)),
      path_(impairments, seed, ipOverhead(destination)),
      buffers_(kBatch * kLargestDatagram),
      sendVectors_(kBatch * kRunLength) {}

void DirectionRelay::start() {
  thread_ = std::thread([this] {
    try {
      loop();
    } catch (const std::exception& error) {
      failure_ = error.what();
    } catch (...) {
      failure_ = "an unknown exception";
    }
    // A direction that ends by itself ends the relay: the owner waits for a signal.
    if (!stopping_.load()) {
      if (failure_.empty()) failure_ = "ended early";
      kill(getpid(), SIGTERM);
    }
  });
}

void DirectionRelay::stop() {
  stopping_.store(true);
  wake();
  if (thread_.joinable()) thread_.join();
  if (capture_) std::fflush(capture_.get());
}

void DirectionRelay::requestOutage() {
  outageRequested_.store(true);
  wake();
}

void DirectionRelay::requestReplay() {
  replayRequested_.store(true);
  wake();
}

void DirectionRelay::requestCounts() {
  countsRequested_.store(true);
  wake();
}

std::string DirectionRelay::countsLine() const {
  const PathCounts& c = path_.counts();
  return name_ + " received=" + std::to_string(c.received) + " sent=" + std::to_string(c.sent) +
         " lost=" + std::to_string(c.lost) + " too_big=" + std::to_string(c.tooBig) +
         " outage=" + std::to_string(c.duringOutage) + " reordered=" + std::to_string(c.reordered) +
         " duplicated=" + std::to_string(c.duplicated) +
         " corrupted=" + std::to_string(c.corrupted) + " replayed=" + std::to_string(c.replayed) +
         " foreign=" + std::to_string(io_.foreign) +
         " kernel_dropped=" + std::to_string(io_.kernelDropped) +
         " send_errors=" + std::to_string(io_.sendErrors) + "\n";
}

void DirectionRelay::wake() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void DirectionRelay::loop() {
  while (!stopping_.load()) {
    const Clock::time_point now = Clock::now();
    handleRequests(now);
    const size_t received = receiveBatch(now);
    path_.releaseHeld(now);
    flushDue(now);
    if (received < kBatch) waitForWork();
  }
}

void DirectionRelay::handleRequests(Clock::time_point now) {
  if (outageRequested_.exchange(false) && impairments_.outage.count() > 0) {
    path_.startOutage(now);
    const double from = realSeconds();
    const double seconds = std::chrono::duration<double>(impairments_.outage).count();
    char line[128];
    std::snprintf(line, sizeof line, "%s outage from %.3f to %.3f\n", name_.c_str(), from,
                  from + seconds);
    say(line);
  }
  if (replayRequested_.exchange(false) && !impairments_.replay.empty()) replay();
  if (countsRequested_.exchange(false)) say(countsLine());
}

size_t DirectionRelay::receiveBatch(Clock::time_point now) {
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> vectors{};
  std::array<sockaddr_storage, kBatch> sources{};
  struct alignas(cmsghdr) Control {
    uint8_t bytes[CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kBatch> controls{};
  for (size_t i = 0; i < kBatch; ++i) {
    vectors[i] = {buffers_.data() + i * kLargestDatagram, kLargestDatagram};
    headers[i].msg_hdr = {&sources[i],
                          sizeof sources[i],
                          &vectors[i],
                          1,
                          controls[i].bytes,
                          sizeof controls[i].bytes,
                          0};
  }
  const int count = recvmmsg(from_, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (count < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    throw std::runtime_error(errnoError("recvmmsg", errno).message());
  }
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    msghdr& message = headers[i].msg_hdr;
    size_t step = 0;  // the size of the datagrams a coalesced receive holds
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        uint32_t dropped = 0;
        std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
        io_.kernelDropped = dropped;
      } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        step = size > 0 ? static_cast<size_t>(size) : 0;
      }
    }
    if (!sameAddress(sources[i], source_)) {
      ++io_.foreign;
      continue;
    }
    const std::span<const uint8_t> bytes(static_cast<uint8_t*>(vectors[i].iov_base),
                                         headers[i].msg_len);
    if (step == 0 || step >= bytes.size()) {
      arrive(bytes, now);
      continue;
    }
    for (size_t offset = 0; offset < bytes.size(); offset += step) {
      arrive(bytes.subspan(offset, std::min(step, bytes.size() - offset)), now);
    }
  }
  return static_cast<size_t>(count);
}

void DirectionRelay::arrive(std::span<const uint8_t> datagram, Clock::time_point now) {
  if (capture_) {
    const uint32_t length = static_cast<uint32_t>(datagram.size());
    std::fwrite(&length, sizeof length, 1, capture_.get());
    std::fwrite(datagram.data(), 1, datagram.size(), capture_.get());
  }
  path_.arrive(datagram, now);
}

size_t DirectionRelay::runFrom(size_t first, size_t due) const {
  const size_t segment = path_.queued(first).size();
  if (!segmenting_ || segment == 0) return 1;
  size_t length = 1;
  size_t bytes = segment;
  while (first + length < due && length < kRunLength) {
    const size_t next = path_.queued(first + length).size();
    if (next == 0 || next > segment || bytes + next > kRunBytes) break;
    bytes += next;
    ++length;
    if (next < segment) break;  // only the last of a run may be shorter
  }
  return length;
}

void DirectionRelay::flushDue(Clock::time_point now) {
  std::array<mmsghdr, kBatch> headers{};
  std::vector<iovec>& vectors = sendVectors_;
  struct alignas(cmsghdr) Control {
    uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::array<Control, kBatch> controls{};
  std::array<size_t, kBatch> runs{};
  while (size_t due = path_.dueCount(now, kBatch * kRunLength)) {
    size_t messages = 0;
    for (size_t used = 0; used < due && messages < kBatch; ++messages) {
      const size_t run = runFrom(used, due);
      for (size_t i = 0; i < run; ++i) {
        const std::span<const uint8_t> bytes = path_.queued(used + i);
        vectors[used + i] = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
      }
      msghdr& message = headers[messages].msg_hdr;
      message = {const_cast<sockaddr_storage*>(&destination_.storage),
                 destination_.length,
                 &vectors[used],
                 run,
                 nullptr,
                 0,
                 0};
      if (run > 1) setSegmentSize(message, controls[messages].bytes, vectors[used].iov_len);
      runs[messages] = run;
      used += run;
    }
    const int sent = sendmmsg(to_, headers.data(), static_cast<unsigned>(messages), 0);
    if (sent > 0) {
      size_t datagrams = 0;
      for (size_t m = 0; m < static_cast<size_t>(sent); ++m) datagrams += runs[m];
      path_.counts().sent += datagrams;
      path_.popFront(datagrams);
    } else if (errno == EINTR) {
      continue;
    } else if (runs[0] > 1 && (errno == EINVAL || errno == EIO || errno == EOPNOTSUPP)) {
      segmenting_ = false;  // the kernel cannot cut runs on this path: one datagram at a time
    } else {
      ++io_.sendErrors;  // this one cannot leave (no route, say): the others still may
      path_.popFront(runs[0]);
    }
  }
}

void DirectionRelay::setSegmentSize(msghdr& message, uint8_t* control, size_t size) {
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const auto segment = static_cast<uint16_t>(size);
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
}

void DirectionRelay::waitForWork() {
  std::array<pollfd, 2> fds{{{from_, POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
  timespec timeout{};
  timespec* limit = nullptr;
  if (const auto next = path_.nextEvent()) {
    const auto left = std::max(Clock::duration::zero(), *next - Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    limit = &timeout;
  }
  if (ppoll(fds.data(), fds.size(), limit, nullptr) > 0 && (fds[1].revents & POLLIN)) {
    uint64_t ignored = 0;
    (void)!::read(wake_.get(), &ignored, sizeof ignored);
  }
}

void DirectionRelay::replay() {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(impairments_.replay.c_str(), "rb"));
  if (!file) {
    const std::string what = "replay " + impairments_.replay;
    throw std::runtime_error(errnoError(what.c_str(), errno).message());
  }
  std::vector<uint8_t> datagram;
  uint32_t length = 0;
  uint64_t replayed = 0;
  while (std::fread(&length, sizeof length, 1, file.get()) == 1 && length <= kLargestDatagram) {
    datagram.resize(length);
    if (std::fread(datagram.data(), 1, length, file.get()) != length) break;
    if (sendto(to_, datagram.data(), datagram.size(), 0, destination_.get(), destination_.length) >=
        0) {
      ++replayed;
    } else {
      ++io_.sendErrors;
    }
  }
  path_.counts().replayed += replayed;
  say(name_ + " replayed " + std::to_string(replayed) + " datagrams\n");
}

}  // namespace hl::relay
