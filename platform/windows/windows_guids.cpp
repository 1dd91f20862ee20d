#include "platform/windows/windows_guids.h"

#include <windows.h>
// After windows.h:
#include <objbase.h>

#include <cstring>

namespace hl {

static_assert(sizeof(GUID) == sizeof(Guid::bytes));

Result<Guid> WindowsGuids::create() {
  GUID created{};
  const HRESULT status = CoCreateGuid(&created);
  if (FAILED(status)) {
    return Error::wrap("CoCreateGuid", Error::system(static_cast<uint32_t>(status)));
  }
  // GUID's own memory layout is the one Guid keeps.
  Guid guid;
  std::memcpy(guid.bytes.data(), &created, sizeof created);
  return guid;
}

}  // namespace hl
