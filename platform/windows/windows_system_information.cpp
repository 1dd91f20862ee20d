/*
 * Looks up the kernel's query in ntdll once, at construction, and forwards each call through the
 * stored pointer. If the lookup finds nothing the pointer stays null, and calls then answer with a
 * status code. Compile-time checks hold the module list's layout to fixed byte offsets.
 */
#include "platform/windows/windows_system_information.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace hl {
namespace {

constexpr uint32_t kStatusProcedureNotFound = 0xC000007A;

// The offsets the module list's readers use.
static_assert(offsetof(RtlProcessModules, modules) == 8);
// Three 8-byte pointers, two 4-byte and four 2-byte fields make 40 bytes; the 256-byte path
// completes the 296.
static_assert(sizeof(RtlProcessModuleInformation) == 296);
static_assert(offsetof(RtlProcessModuleInformation, offsetToFileName) == 38);
static_assert(offsetof(RtlProcessModuleInformation, fullPathName) == 40);

}  // namespace

WindowsSystemInformation::WindowsSystemInformation() : query_(nullptr) {
  // ntdll is mapped into every process and stays for its whole life.
  if (const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    query_ = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
  }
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
