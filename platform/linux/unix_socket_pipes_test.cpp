/*
 * Runs the socket-backed pipe server in a temporary folder and checks who gets in, which input is
 * refused and that closing frees a blocked accept. Clients are forked children that switch uid and
 * report through their exit code, while a thread in the parent answers them. The access test needs
 * root for the uid switch and is skipped otherwise.
 */
#include "platform/linux/unix_socket_pipes.h"
#include "platform/linux/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace hl {
namespace {

const std::string kPipe = R"(\\.\pipe\ProtectedPrefix\Administrators\AmneziaWG\wg7)";

struct Folder : TempFolder {
  Folder() { chmod(path.c_str(), 0755); }  // other users may look in, as in the real folder
  std::string socket() const { return path + "/wg7.sock"; }
};

// Connects as `uid` in a child process, sends "get" and reads: 0 when an answer came, 1 when the
// connection was closed unanswered, 2 when connecting failed.
int connectAs(uid_t uid, const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    // Exit code 3 keeps a failed switch of user apart from a refused connection. The child leaves
    // through _exit on each path, so it never returns into the test runner.
    if (uid != 0 && setuid(uid) != 0) _exit(3);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(2);
    (void)!write(fd, "get", 3);
    char reply[8];
    _exit(read(fd, reply, sizeof reply) > 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Accepts connections and answers each with "ok" until the listener closes.
std::jthread answering(PipeListener& listener) {
  // The thread holds a reference, so the listener must outlive it. It ends only when accept()
  // fails, hence close() has to come before join().
  return std::jthread([&listener] {
    for (;;) {
      auto stream = listener.accept();
      if (!stream) return;
      uint8_t buffer[8];
      if ((*stream)->readSome(buffer)) (void)(*stream)->writeAll(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>("ok"), 2));
    }
  });
}

TEST(UnixSocketPipes, RootAndTheNamedUserGetInOthersAreTurnedAway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  Folder folder;
  UnixSocketPipes pipes(folder.path);
  auto listener = pipes.listen(kPipe, "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-22-1-4242)");
  ASSERT_TRUE(listener) << listener.error().message();
  struct stat file{};
  ASSERT_EQ(stat(folder.socket().c_str(), &file), 0);
  // Granting uid 4242 adds a read-write mask, which stat shows as 0660; masked with 0707 that
  // leaves 0600.
  EXPECT_EQ(file.st_mode & 0707, 0600u);  // the group bits show the access list's mask
  EXPECT_EQ(file.st_uid, 0u);
  auto server = answering(**listener);
  EXPECT_EQ(connectAs(0, folder.socket()), 0);
  EXPECT_EQ(connectAs(4242, folder.socket()), 0);
  // Any nonzero code will do: the file's permissions may stop the connect (2), or the credential
  // check may close it unanswered (1).
  EXPECT_NE(connectAs(4343, folder.socket()), 0);
  (*listener)->close();
  EXPECT_FALSE(std::filesystem::exists(folder.socket()));
  server.join();
}

TEST(UnixSocketPipes, RefusesUnusableNamesDescriptorsAndFolders) {
  Folder folder;
  UnixSocketPipes pipes(folder.path);
  // The last part is ".." here and empty in the next case.
  EXPECT_FALSE(pipes.listen(R"(\\.\pipe\x\..)", "D:P(A;;GA;;;SY)"));
  EXPECT_FALSE(pipes.listen(R"(\\.\pipe\x\)", "D:P(A;;GA;;;SY)"));
  EXPECT_FALSE(pipes.listen(kPipe, "O:SYD:P(A;;GA;;;WD)"));  // nobody this host can map
  EXPECT_FALSE(pipes.listen(kPipe, "O:SY"));
  // CloseEndsAWaitingAccept listens with this same name and descriptor, so the folder's mode is
  // what causes the refusal.
  ASSERT_EQ(chmod(folder.path.c_str(), 0777), 0);
  EXPECT_FALSE(pipes.listen(kPipe, "D:P(A;;GA;;;SY)"));
}

TEST(UnixSocketPipes, CloseEndsAWaitingAccept) {
  Folder folder;
  UnixSocketPipes pipes(folder.path);
  auto listener = pipes.listen(kPipe, "D:P(A;;GA;;;SY)");
  ASSERT_TRUE(listener) << listener.error().message();
  std::jthread waiter([&] { EXPECT_FALSE((*listener)->accept()); });
  // Gives the waiter time to block in poll. Should close() still come first, accept() fails on the
  // closed flag and the test passes as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (*listener)->close();
}

}  // namespace
}  // namespace hl
