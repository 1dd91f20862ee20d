// The kernel's system information query (NtQuerySystemInformation): here only its list of loaded
// kernel modules, which the caller reads as raw bytes.
#pragma once

#include <cstdint>
#include <span>

namespace hl {

inline constexpr uint32_t kSystemModuleInformation = 11;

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
