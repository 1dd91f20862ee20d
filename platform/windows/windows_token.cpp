/*
 * Reads and changes the privileges in this process's own token. Methods that touch the token open
 * it anew with just the access they need, so nothing is kept between calls. Listing takes two
 * steps: the caller asks for the size, then passes it back to fetch the raw TOKEN_PRIVILEGES
 * bytes. Names become 64-bit LUIDs, the form in which adjustment takes its entries.
 */
#include "platform/windows/windows_token.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

Result<UniqueHandle> openOwnToken(DWORD access) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), access, &token)) return lastError("OpenProcessToken");
  return UniqueHandle(token);
}

// Writes the low `width` bytes of `value`, least significant first: 0x0102 at width 4 becomes 02
// 01 00 00. `bytes` must already reach `at + width`.
void putLittle(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

uint32_t WindowsToken::tokenPrivilegesSize() {
  auto token = openOwnToken(TOKEN_QUERY);
  if (!token) return 0;
  DWORD size = 0;
  // Asking without a buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER, which leaves the
  // needed length in `size`; other errors yield 0.
  if (!GetTokenInformation(token->get(), TokenPrivileges, nullptr, 0, &size) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return 0;
  }
  return size;
}

Result<std::vector<uint8_t>> WindowsToken::tokenPrivileges(uint32_t size) {
  auto token = openOwnToken(TOKEN_QUERY);
  if (!token) return token.error();
  std::vector<uint8_t> bytes(size);
  DWORD written = 0;
  if (!GetTokenInformation(token->get(), TokenPrivileges, bytes.data(), size, &written)) {
    return lastError("GetTokenInformation");
  }
  // Cuts the unused tail if the list has shrunk since its size was asked for.
  bytes.resize(std::min<size_t>(written, bytes.size()));
  return bytes;
}

Result<uint64_t> WindowsToken::lookupPrivilegeValue(std::string_view name) {
  LUID luid{};
  if (!LookupPrivilegeValueW(nullptr, wideText(name).c_str(), &luid)) {
    return lastError("LookupPrivilegeValueW " + std::string(name));
  }
  // HighPart is signed, and the braces refuse a narrowing conversion, hence the inner cast.
  // HighPart 1 with LowPart 2 gives 0x100000002.
  return (uint64_t{static_cast<uint32_t>(luid.HighPart)} << 32) | luid.LowPart;
}

Error WindowsToken::adjustTokenPrivileges(std::span<const LuidAndAttributes> privileges) {
  auto token = openOwnToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
  if (!token) return token.error();
  // TOKEN_PRIVILEGES with as many entries as asked for, laid out as the system reads it.
  std::vector<uint8_t> buffer(
      std::max(sizeof(TOKEN_PRIVILEGES),
               kTokenPrivilegesHeader + privileges.size() * kLuidAndAttributesSize));
  putLittle(buffer, 0, privileges.size(), 4);
  for (size_t i = 0; i < privileges.size(); ++i) {
    const size_t at = kTokenPrivilegesHeader + i * kLuidAndAttributesSize;
    putLittle(buffer, at, privileges[i].luid, 8);
    putLittle(buffer, at + 8, privileges[i].attributes, 4);
  }
  // TOKEN_PRIVILEGES holds DWORDs: a vector of bytes from operator new is aligned enough.
  auto* list = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
  // FALSE limits the change to the listed entries; TRUE would disable all privileges and ignore
  // the list.
  if (!AdjustTokenPrivileges(token->get(), FALSE, list, 0, nullptr, nullptr)) {
    return lastError("AdjustTokenPrivileges");
  }
  // Success can still mean that some entries were not applied.
  if (GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
    return Error::wrap("AdjustTokenPrivileges", Error::system(ERROR_NOT_ALL_ASSIGNED));
  }
  return {};
}

}  // namespace hl
