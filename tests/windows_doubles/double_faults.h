// What the driver doubles share: a record of their calls as text lines, and failures a test
// injects into the nth next call of a function. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace driver_double {

class CallBook {
 public:
  // With `fileVariable`, the environment variable naming a file that each line is also appended
  // to, for a double inside a program that the test runs as a process of its own.
  // With `faultsVariable`, the environment variable holding faults to inject before the first
  // call, as "Function:nth:code" entries separated by ';'.
  explicit CallBook(const char* fileVariable = nullptr, const char* faultsVariable = nullptr)
      : fileVariable_(fileVariable), faultsVariable_(faultsVariable) {}

  // Appends one line to the record.
  void record(const std::string& line);
  // The record so far, one call a line.
  std::string text() const;
  // From now on, the `nth` call of `function` fails with `error`.
  void failCall(const std::string& function, uint32_t nth, uint32_t error);
  // Counts a call of `function`; the error it must fail with, if a test asked for that.
  std::optional<uint32_t> countCall(const std::string& function);
  // Counts a call of `function`; true when it must fail, with its error set as the last one.
  bool failsNow(const std::string& function);
  void clear();

 private:
  struct Fault {
    uint32_t callsLeft;
    uint32_t error;
  };
  void injectFaultsOfEnvironment();

  const char* const fileVariable_;
  const char* const faultsVariable_;
  std::once_flag faultsInjected_;
  mutable std::mutex mutex_;  // guards the fields below
  std::string record_;
  std::map<std::string, Fault> faults_;
};

// Copies `text` into the caller's buffer of `size` bytes (NUL-terminated when it fits); returns the
// size the whole text needs, its NUL included.
uint32_t copyOut(const std::string& text, char* buffer, uint32_t size);

}  // namespace driver_double
