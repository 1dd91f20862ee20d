/*
 * Adds source locations to bare system errors and prepares the display texts and the application
 * ID that WFP calls take.
 */
#include "tunnel/firewall/helpers.h"

#include <string>
#include <utility>

#include "base/utf.h"

namespace hl::firewall {

// Only an error with a code and no cause is wrapped. Wrapping gives it a cause, so further calls
// on the way up return it unchanged and the innermost location is kept. Success passes through as
// well.
Error wrapErr(Error err, std::source_location where) {
  const bool bareSystemError = err.code().has_value() && !err.cause();
  if (!bareSystemError) return err;
  if (where.file_name() == nullptr || *where.file_name() == '\0' || where.line() == 0) {
    return Error::wrap("Firewall error at unknown location", std::move(err));
  }
  return Error::wrap(
      "Firewall error at " + std::string(where.file_name()) + ":" + std::to_string(where.line()),
      std::move(err));
}

WfpDisplayData displayData(std::string_view name, std::string_view description) {
  return {utf8ToUtf16(name), utf8ToUtf16(description)};
}

// The source is left with an empty blob, so the memory has one owner and is not released twice.
AppId::AppId(AppId&& other) noexcept
    : wfp_(other.wfp_), blob_(std::exchange(other.blob_, WfpByteBlob{})) {}

AppId::~AppId() {
  wfp_->freeMemory(blob_.memory);
}

Result<AppId> getCurrentProcessAppID(Wfp& wfp, CurrentProcess& process) {
  Result<std::string> path = process.executablePath();
  if (!path) return wrapErr(path.error());
  Result<WfpByteBlob> blob = wfp.getAppIdFromFileName(utf8ToUtf16(*path));
  if (!blob) return wrapErr(blob.error());
  return AppId(wfp, std::move(*blob));
}

}  // namespace hl::firewall
