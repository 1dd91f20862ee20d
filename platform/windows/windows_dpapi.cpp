/*
 * Decrypts a DPAPI blob and hands back its plain bytes and description in the program's own
 * containers, freeing what the system allocated for them.
 */
#include "platform/windows/windows_dpapi.h"

#include <windows.h>
// After windows.h:
#include <dpapi.h>

#include <limits>

#include "platform/windows/local_memory.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace hl {

Result<UnprotectedData> WindowsDpapi::unprotect(std::span<const uint8_t> blob) {
  if (blob.size() > std::numeric_limits<DWORD>::max()) return Error::system(ERROR_INVALID_DATA);
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  LPWSTR description = nullptr;
  // With the UI forbidden, a blob that needs a prompt fails instead of waiting for a user.
  if (!CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return lastSystemError();  // the caller names the operation
  }
  // Both buffers get their owners before the copying below, which can throw.
  const LocalMemory<wchar_t> ownedDescription(description);
  const LocalMemory<BYTE> ownedData(out.pbData);
  UnprotectedData result;
  result.data.assign(out.pbData, out.pbData + out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  if (description != nullptr) result.description = utf8Text(description);
  return result;
}

}  // namespace hl
