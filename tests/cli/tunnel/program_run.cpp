/*
 * Starts a program with its standard error on a pipe and its standard output discarded, and
 * collects the error stream as lines. A thread running readLoop() cuts the stream at newlines and
 * stores each line under mutex_, waking whoever waits in awaitLineEndingWith(). The end of the
 * stream, not the exit of the process, sets ended_. wait() reaps the child first and then joins
 * the reader, so lines() is complete only after wait(). pid_, reaped_ and status_ have no lock, so
 * signal() and wait() belong on one thread.
 */
#include "tests/cli/tunnel/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace hl::testing {
namespace {

// Drops "YYYY/MM/DD HH:MM:SS " after an optional "[name] " prefix.
std::string withoutTimestamp(const std::string& line) {
  size_t at = 0;
  if (line.starts_with("[")) {
    const size_t close = line.find("] ");
    if (close != std::string::npos) at = close + 2;
  }
  // A 'd' matches one digit and other characters match themselves. After "[wg0] " the check starts
  // at 6, so characters 6 to 25 must fit and are cut out; a line that doesn't fit is returned
  // whole.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < at + shape.size()) return line;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = line[at + i];
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return line;
  }
  return line.substr(0, at) + line.substr(at + shape.size());
}

}  // namespace

ProgramRun::ProgramRun(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment) {
  int pipeFds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the started program; the copy made on
  // standard error lacks the flag and survives.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> argStrings = {program};
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into argStrings, which therefore must not change until the spawn is done.
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    bool overridden = false;
    // The "=" makes the whole name count, so an extra entry A_B=1 doesn't displace an inherited A.
    for (const std::string& extra : environment) overridden |= extra.starts_with(name + "=");
    if (!overridden) envStrings.push_back(text);
  }
  envStrings.insert(envStrings.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the write end open, the reader would never see the end of the stream.
  close(pipeFds[1]);
  if (error != 0) {
    close(pipeFds[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
  }
  reader_ = std::thread([this, fd = pipeFds[0]] { readLoop(fd); });
}

ProgramRun::~ProgramRun() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (reader_.joinable()) reader_.join();
}

void ProgramRun::readLoop(int fd) {
  std::string pending;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(withoutTimestamp(pending.substr(0, newline)));
      pending.erase(0, newline + 1);
      changed_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool ProgramRun::awaitLineEndingWith(const std::string& text) {
  std::unique_lock lock(mutex_);
  bool found = false;
  // Each wake-up scans all stored lines, so a line that arrived before the call counts too.
  changed_.wait(lock, [&] {
    for (const std::string& line : lines_) found |= line.ends_with(text);
    return found || ended_;
  });
  return found;
}

void ProgramRun::signal(int number) { ::kill(pid_, number); }

int ProgramRun::wait() {
  if (!reaped_) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the process id may be given to another process, so neither the destructor nor a
    // second wait() may use it again.
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (reader_.joinable()) reader_.join();
  return status_;
}

std::vector<std::string> ProgramRun::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace hl::testing
