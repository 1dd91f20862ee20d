// Runs a built program as a user would: its standard error is read line by line while it runs,
// and the test can signal it and wait for its exit status.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hl::testing {

class ProgramRun {
 public:
  // Starts `program` with `arguments` and the extra environment entries (NAME=value).
  ProgramRun(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment);
  // Kills the program if it still runs, and reaps it.
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // Blocks until a line of standard error ends with `text` (true), or the stream ends (false).
  bool awaitLineEndingWith(const std::string& text);
  void signal(int number);
  // Blocks until the program exits; its exit status, or -1 when a signal ended it.
  int wait();
  // Every line written to standard error, without the time stamp ("[name] " prefix kept).
  std::vector<std::string> lines();

 private:
  void readLoop(int fd);

  pid_t pid_ = -1;
  std::mutex mutex_;  // guards lines_ and ended_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
  int status_ = -1;
  bool reaped_ = false;
};

}  // namespace hl::testing
