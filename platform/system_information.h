// The kernel's system information query (NtQuerySystemInformation): here only its list of loaded
// kernel modules, which the caller reads as raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hl {

inline constexpr uint32_t kSystemModuleInformation = 11;

// The answer to kSystemModuleInformation on 64-bit Windows (RTL_PROCESS_MODULES): a 32-bit count,
// then from byte 8 one 296-byte record per module, holding the 16-bit offset of the file name at
// byte 38 and the zero-ended 256-byte full path at byte 40.
namespace module_list {
inline constexpr size_t kModulesAt = 8;
inline constexpr size_t kRecordSize = 296;
inline constexpr size_t kFileNameOffsetAt = 38;
inline constexpr size_t kFullPathAt = 40;
inline constexpr size_t kFullPathSize = 256;
}  // namespace module_list

// NTSTATUS values the system reacts to.
inline constexpr uint32_t kStatusSuccess = 0;
inline constexpr uint32_t kStatusInfoLengthMismatch = 0xC0000004;

class SystemInformation {
 public:
  virtual ~SystemInformation() = default;
  // Fills `buffer` with the information of `infoClass` and returns STATUS_SUCCESS, or returns
  // STATUS_INFO_LENGTH_MISMATCH with `returnLength` set to the bytes needed. Non-blocking.
  virtual uint32_t ntQuerySystemInformation(uint32_t infoClass, std::span<uint8_t> buffer,
                                            uint32_t& returnLength) = 0;
};

}  // namespace hl
