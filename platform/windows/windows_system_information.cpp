#include "platform/windows/windows_system_information.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "platform/windows/system_function.h"

namespace hl {
namespace {

constexpr uint32_t kStatusProcedureNotFound = 0xC000007A;

}  // namespace

WindowsSystemInformation::WindowsSystemInformation() : query_(nullptr) {
  query_ = loadedSystemFunction<Query>(L"ntdll.dll", "NtQuerySystemInformation");
}

uint32_t WindowsSystemInformation::ntQuerySystemInformation(uint32_t infoClass,
                                                            std::span<uint8_t> buffer,
                                                            uint32_t& returnLength) {
  returnLength = 0;
  if (query_ == nullptr) return kStatusProcedureNotFound;
  // The system takes a 32-bit length: a bare cast of exactly 4 GiB would wrap to 0.
  const auto size = static_cast<uint32_t>(
      std::min<size_t>(buffer.size(), std::numeric_limits<uint32_t>::max()));
  const int32_t status = query_(infoClass, buffer.data(), size, &returnLength);
  return static_cast<uint32_t>(status);
}

}  // namespace hl
