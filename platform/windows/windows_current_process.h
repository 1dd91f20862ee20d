// Facts about this process from the system: the path of its executable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/current_process.h"

namespace hl {

// Asks `fill` for a text with buffers of growing size, as GetModuleFileNameW wants: `fill`
// writes at most `capacity` units and returns how many it wrote, `capacity` itself when the text
// was cut, and 0 on failure (GetLastError() then says why). Gives up past 32,768 units, the
// longest path Windows has.
Result<std::wstring> readGrowing(const std::function<uint32_t(wchar_t*, uint32_t capacity)>& fill);

class WindowsCurrentProcess final : public CurrentProcess {
 public:
  Result<std::string> executablePath() override;
};

}  // namespace hl
