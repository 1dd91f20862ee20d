// Sends datagrams of one size over loopback as fast as the kernel takes them for some seconds, and
// counts those that arrive at a second socket: the rate of whatever forwards them in between, such
// as the impairment relay.
//
//   udp_blast <send-from port> <send-to port> <receive port> <seconds> <bytes> [senders]
//
// Several senders share the one sending socket, to offer more than one thread can.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kBatch = 64;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The buffers the relay asks for, so that the straight path and the relayed one compare: the
// forced size passes the system's limit, which root may do; others get what the limit is.
void setBuffer(int fd, int forced, int plain) {
  const int buffer = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, forced, &buffer, sizeof buffer) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, plain, &buffer, sizeof buffer);
  }
}

int boundSocket(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("socket");
    std::exit(1);
  }
  setBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  setBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  const sockaddr_in address = loopback(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

uint64_t sendFor(int fd, int to, Clock::duration length, size_t size) {
  std::vector<uint8_t> payload(size, 0x5a);
  sockaddr_in destination = loopback(to);
  std::array<iovec, kBatch> vectors{};
  std::array<mmsghdr, kBatch> headers{};
  for (unsigned i = 0; i < kBatch; ++i) {
    vectors[i] = {payload.data(), payload.size()};
    headers[i].msg_hdr = {&destination, sizeof destination, &vectors[i], 1, nullptr, 0, 0};
  }
  uint64_t sent = 0;
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < length) {
    const int count = sendmmsg(fd, headers.data(), kBatch, 0);
    if (count > 0) sent += static_cast<uint64_t>(count);
  }
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: udp_blast <from port> <to port> <receive port> <seconds> <bytes> "
                 "[senders]\n");
    return 1;
  }
  const int from = std::atoi(argv[1]), to = std::atoi(argv[2]), at = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const size_t size = static_cast<size_t>(std::atoi(argv[5]));
  const int senders = argc > 6 ? std::max(1, std::atoi(argv[6])) : 1;
  const int sender = boundSocket(from), receiver = boundSocket(at);
  const timeval wait{0, 200000};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  std::atomic<bool> senderRunning{true};
  uint64_t received = 0;
  std::thread counter([&] {
    std::vector<uint8_t> buffers(kBatch * 2048);
    std::array<iovec, kBatch> vectors{};
    std::array<mmsghdr, kBatch> headers{};
    for (unsigned i = 0; i < kBatch; ++i) {
      vectors[i] = {buffers.data() + i * 2048, 2048};
      headers[i].msg_hdr = {nullptr, 0, &vectors[i], 1, nullptr, 0, 0};
    }
    // Until the sender is done and nothing more came for the receive timeout.
    for (;;) {
      const int count = recvmmsg(receiver, headers.data(), kBatch, MSG_WAITFORONE, nullptr);
      if (count > 0) {
        received += static_cast<uint64_t>(count);
      } else if (!senderRunning.load()) {
        break;
      }
    }
  });
  const auto length =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<uint64_t> sentBy(static_cast<size_t>(senders));
  std::vector<std::thread> sending;
  for (auto& count : sentBy) {
    sending.emplace_back([&, &count = count] { count = sendFor(sender, to, length, size); });
  }
  for (auto& thread : sending) thread.join();
  uint64_t sent = 0;
  for (uint64_t count : sentBy) sent += count;
  senderRunning.store(false);
  counter.join();
  close(sender);
  close(receiver);
  const double perSecond = static_cast<double>(received) / seconds;
  std::printf(
      "%zu-byte datagrams: sent %llu, received %llu (%.1f%% lost), %.0f datagrams/s, "
      "%.0f Mbit/s of payload\n",
      size, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
      sent ? 100.0 * static_cast<double>(sent - received) / static_cast<double>(sent) : 0.0,
      perSecond, perSecond * static_cast<double>(size) * 8 / 1e6);
  return 0;
}
