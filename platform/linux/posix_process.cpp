/*
 * Starts a child with posix_spawn and lets its owner read its output, wait for its exit and stop
 * the reading from another thread. The child's standard output and error share one pipe, and a
 * second pipe exists to wake a reader blocked in poll. The child object owns the read end, both
 * wake ends and the duty to reap the process.
 */
#include "platform/linux/posix_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/linux/errno_error.h"

namespace hl {
namespace {

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, int output, int wakeRead, int wakeWrite)
      : pid_(pid), output_(output), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}

  ~PosixChild() override {
    // A child not yet waited for is killed and reaped, so no zombie remains. After a successful
    // wait the pid may belong to another process and must not be signalled.
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    ::close(output_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  Result<size_t> readOutput(std::span<uint8_t> buffer) override {
    while (true) {
      pollfd fds[2] = {{output_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      // Once closed, only what is already in the pipe is read: do not wait for more.
      const int timeout = closed_ ? 0 : -1;
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return errnoError("poll", errno);
      // Output is looked at before the closed flag, so data already in the pipe is still delivered
      // after closeOutput(). A hang-up also leads to read, which returns 0 once the pipe is empty.
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = ::read(output_, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errnoError("read", errno);
        return static_cast<size_t>(got);
      }
      if (closed_) return size_t{0};
      // Woken by closeOutput(): look once more without waiting.
    }
  }

  Result<uint32_t> wait() override {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return errnoError("waitpid", errno);
    }
    reaped_ = true;
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    // A child ended by a signal gets the shell's convention: SIGKILL, number 9, gives 137.
    return static_cast<uint32_t>(128 + WTERMSIG(status));
  }

  void closeOutput() override {
    // The flag is set before the byte is written, so a reader woken by it finds the flag set. The
    // byte is not read back, which keeps the wake pipe readable.
    closed_ = true;
    const char wake = 1;
    (void)!::write(wakeWrite_, &wake, 1);
  }

 private:
  const pid_t pid_;
  const int output_, wakeRead_, wakeWrite_;
  std::atomic<bool> closed_{false};
  bool reaped_ = false;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> startPosixProcess(const std::string& application,
                                                        const std::vector<std::string>& arguments,
                                                        const std::vector<std::string>& environment) {
  const int nullDevice = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullDevice < 0) return errnoError("open /dev/null", errno);
  int output[2], wake[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    // Kept first, since close may change errno.
    const int code = errno;
    ::close(nullDevice);
    return errnoError("pipe", code);
  }
  // Non-blocking, so repeated closeOutput() calls cannot hang on a full pipe.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int code = errno;
    for (int fd : {nullDevice, output[0], output[1]}) ::close(fd);
    return errnoError("pipe", code);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made by dup2 lack the close-on-exec flag, so these three stay open in the child
  // while the originals close.
  posix_spawn_file_actions_adddup2(&actions, nullDevice, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);

  // posix_spawn wants arrays of mutable pointers ending in null. The copies supply them and must
  // stay unchanged until the call, since the arrays point into their strings.
  std::vector<std::string> args = arguments;
  std::string app = application;
  std::vector<char*> argv{app.data()};
  for (std::string& argument : args) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment;
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, app.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child holds its own copies now; keeping the write end would hide the end of the pipe.
  ::close(nullDevice);
  ::close(output[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) {
    for (int fd : {output[0], wake[0], wake[1]}) ::close(fd);
    return errnoError(("start " + application).c_str(), spawned);
  }
  return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(pid, output[0], wake[0], wake[1]));
}

Result<std::unique_ptr<ChildProcess>> startHostProcess(const std::string& application,
                                                       const std::string& commandLine,
                                                       const std::vector<std::string>& environment) {
  // The command line is not split: the child receives it whole as argv[1].
  return startPosixProcess(application, {commandLine}, environment);
}

}  // namespace hl
