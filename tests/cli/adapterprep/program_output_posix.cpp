/*
 * Spawns a program with its standard output joined to a pipe, reads the pipe to its end and then
 * collects the exit status. Small owner classes release the descriptors and the spawn actions even
 * when a later step throws. Order matters: the parent drops its write end before reading, and
 * drains the pipe before waiting, since a program blocked on a full pipe would never exit.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tests/cli/adapterprep/program_output.h"

extern char** environ;

namespace adapterprep_test {
namespace {

[[noreturn]] void throwSystemError(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  // The -1 marks the descriptor as gone, so the destructor does not close the same number again
  // after an early reset.
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnActions {
 public:
  SpawnActions() {
    // The posix_spawn family returns its error code instead of setting errno.
    if (const int err = posix_spawn_file_actions_init(&actions_))
      throwSystemError(err, "posix_spawn_file_actions_init");
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return out;
    // A read interrupted by a signal passes both tests and is tried again.
    if (n < 0 && errno != EINTR) throwSystemError(errno, "read");
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
  }
}

int waitForExit(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throwSystemError(errno, "waitpid");
  // A program ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProgramOutput runToEnd(const std::filesystem::path& program,
                       const std::vector<std::string>& extraEnvironment,
                       const std::filesystem::path& workingFolder) {
  int pipeEnds[2];
  // Close-on-exec keeps both pipe ends out of the program; the duplicate made on descriptor 1 does
  // not carry the flag and stays open.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throwSystemError(errno, "pipe2");
  FileDescriptor readEnd(pipeEnds[0]);
  FileDescriptor writeEnd(pipeEnds[1]);

  SpawnActions actions;
  if (const int err = posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1))
    throwSystemError(err, "posix_spawn_file_actions_adddup2");
  if (!workingFolder.empty()) {
    if (const int err = posix_spawn_file_actions_addchdir_np(actions.get(), workingFolder.c_str()))
      throwSystemError(err, "posix_spawn_file_actions_addchdir_np");
  }

  // The extra entries come first, so a search from the front meets them before an inherited entry
  // of the same name.
  std::vector<std::string> environment(extraEnvironment);
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  // Pointers are taken only once `environment` is complete, because growing it could move the
  // strings.
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};

  pid_t pid;
  if (const int err = posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv, envp.data()))
    throwSystemError(err, "posix_spawn");
  writeEnd.reset();  // so that the read ends when the program exits
  std::string output = readAll(readEnd.get());
  return {std::move(output), waitForExit(pid)};
}

}  // namespace adapterprep_test
