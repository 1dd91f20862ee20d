// Pieces every firewall step shares: error wrapping with the failing step's location, display
// data, and the running executable's application identifier.
#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/current_process.h"
#include "platform/wfp.h"

namespace hl::firewall {

// A bare Windows error becomes "Firewall error at <file>:<line>: <its text>", naming the caller's
// location and keeping the error as its cause. Any other error (success, a plain text, one wrapped
// before) is returned as it is, so every step may wrap and a message still names one location:
// that of the innermost step that saw the system error.
Error wrapErr(Error err, std::source_location where = std::source_location::current());

// WFP display data from UTF-8 texts.
WfpDisplayData displayData(std::string_view name, std::string_view description);

// An application identifier that WFP allocated; its memory goes back to WFP on destruction, so
// every way out of the caller releases it.
class AppId {
 public:
  AppId(Wfp& wfp, WfpByteBlob blob) : wfp_(&wfp), blob_(std::move(blob)) {}
  AppId(AppId&& other) noexcept;
  AppId& operator=(AppId&&) = delete;
  ~AppId();

  const std::vector<uint8_t>& bytes() const { return blob_.data; }

 private:
  Wfp* wfp_;
  WfpByteBlob blob_;
};

// The application identifier of the running executable.
Result<AppId> getCurrentProcessAppID(Wfp& wfp, CurrentProcess& process);

}  // namespace hl::firewall
