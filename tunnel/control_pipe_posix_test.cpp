// The control listener on this Linux host's pipes (Unix sockets).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/linux/temp_folder.h"
#include "platform/linux/unix_socket_pipes.h"
#include "tunnel/control_pipe.h"

namespace hl {
namespace {

// Takes every free descriptor of the process until it is destroyed, so that accept fails with
// EMFILE meanwhile.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST(ControlListener, AcceptingGoesOnAfterTheProcessRanOutOfDescriptors) {
#ifdef HL_SANITIZED_BUILD
  GTEST_SKIP() << "UndefinedBehaviorSanitizer checks a virtual call through a pipe of its own, "
                  "which it cannot open while the process has no descriptor left; the "
                  "ThreadSanitizer build runs this test";
#endif
  TempFolder folder;
  ASSERT_FALSE(folder.path.empty());
  UnixSocketPipes pipes(folder.path);
  auto listener = ControlListener::ListenControlPipe(
      pipes, "wg0", "O:SYD:P(A;;GA;;;S-1-22-1-" + std::to_string(geteuid()) + ")");
  ASSERT_TRUE(listener) << listener.error().message();
  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = folder.path + "/wg0.sock";
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  {
    const DescriptorsExhausted exhausted;
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The accept task wakes for the connection and fails to take it while no descriptor is free.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto server = (*listener)->accept();
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_EQ(write(client, "ping", 4), 4);
  uint8_t received[4] = {};
  auto got = (*server)->readSome(received);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(received), *got), "ping");
  close(client);
  (*listener)->close();
}

}  // namespace
}  // namespace hl
