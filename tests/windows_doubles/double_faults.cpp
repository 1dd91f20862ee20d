#include "tests/windows_doubles/double_faults.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/windows_doubles/fault_entries.h"

namespace driver_double {

void CallBook::record(const std::string& line) {
  std::lock_guard lock(mutex_);
  record_ += line;
  record_ += '\n';
  const char* path = fileVariable_ ? std::getenv(fileVariable_) : nullptr;
  if (!path) return;
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

std::string CallBook::text() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void CallBook::failCall(const std::string& function, uint32_t nth, uint32_t error) {
  std::lock_guard lock(mutex_);
  faults_[function] = Fault{nth == 0 ? 1 : nth, error};
}

void CallBook::injectFaultsOfEnvironment() {
  const char* entries = faultsVariable_ ? std::getenv(faultsVariable_) : nullptr;
  if (!entries) return;
  for (const FaultEntry& fault : faultEntries(entries, faultsVariable_)) {
    failCall(fault.function, fault.nth, fault.code);
  }
}

std::optional<uint32_t> CallBook::countCall(const std::string& function) {
  std::call_once(faultsInjected_, [this] { injectFaultsOfEnvironment(); });
  std::lock_guard lock(mutex_);
  auto it = faults_.find(function);
  if (it == faults_.end()) return std::nullopt;
  if (--it->second.callsLeft > 0) return std::nullopt;
  const uint32_t error = it->second.error;
  faults_.erase(it);
  return error;
}

void CallBook::clear() {
  std::lock_guard lock(mutex_);
  record_.clear();
  faults_.clear();
}

uint32_t copyOut(const std::string& text, char* buffer, uint32_t size) {
  const auto needed = static_cast<uint32_t>(text.size() + 1);
  if (buffer && size >= needed) std::memcpy(buffer, text.c_str(), needed);
  return needed;
}

bool CallBook::failsNow(const std::string& function) {
  const std::optional<uint32_t> error = countCall(function);
  if (error) SetLastError(*error);
  return error.has_value();
}

}  // namespace driver_double
