#include "platform/windows/windows_file_version.h"

#include <windows.h>

#include <winver.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>

#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

// The calls read a path up to its first NUL: a longer path would name another file.
bool usablePath(const std::string& path) {
  return !path.empty() && path.find('\0') == std::string::npos;
}

// VS_VERSIONINFO starts with its length, its value's length and its type, 16 bits each.
constexpr size_t kVersionHeaderSize = 6;

size_t declaredLength(std::span<const uint8_t> block) {
  return size_t{block[0]} | size_t{block[1]} << 8;
}

// The call skips empty parts of the name: "StringFileInfo\..." and "\\StringFileInfo\..." name
// the same value as "\StringFileInfo\...", and its length counts UTF-16 units all the same.
bool isStringValue(std::wstring_view subBlock) {
  constexpr std::wstring_view kStrings = L"StringFileInfo";
  subBlock.remove_prefix(std::min(subBlock.find_first_not_of(L'\\'), subBlock.size()));
  return subBlock.size() >= kStrings.size() &&
         CompareStringOrdinal(subBlock.data(), static_cast<int>(kStrings.size()), kStrings.data(),
                              static_cast<int>(kStrings.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Result<uint32_t> WindowsFileVersionInfo::getFileVersionInfoSize(const std::string& path) {
  if (!usablePath(path)) return Error::system(win::kFileNotFound);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(wideText(path).c_str(), &ignored);
  if (size == 0) return lastError("GetFileVersionInfoSize " + path);
  return static_cast<uint32_t>(size);
}

Error WindowsFileVersionInfo::getFileVersionInfo(const std::string& path, std::span<uint8_t> block) {
  if (!usablePath(path)) return Error::system(win::kFileNotFound);
  if (block.size() > std::numeric_limits<DWORD>::max()) return Error::system(win::kInvalidParameter);
  if (!GetFileVersionInfoW(wideText(path).c_str(), 0, static_cast<DWORD>(block.size()),
                           block.data())) {
    return lastError("GetFileVersionInfo " + path);
  }
  return {};
}

Result<std::span<const uint8_t>> WindowsFileVersionInfo::verQueryValue(
    std::span<const uint8_t> block, const std::string& subBlock) {
  if (subBlock.find('\0') != std::string::npos) return Error::system(win::kInvalidParameter);
  // The call walks the block by the lengths written in it, starting with the whole block's:
  // a block shorter than it says would be read beyond its end.
  if (block.size() < kVersionHeaderSize || declaredLength(block) > block.size()) {
    return Error::wrap("VerQueryValue " + subBlock, Error::system(win::kInvalidData));
  }
  const std::wstring name = wideText(subBlock);
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), name.c_str(), &value, &length) || !value) {
    return Error::wrap("VerQueryValue " + subBlock, Error::system(win::kNotFound));
  }
  // String values are counted in UTF-16 units, the others in bytes.
  const size_t bytes = isStringValue(name) ? size_t{length} * 2 : size_t{length};
  // The value must be a view into the caller's block, never memory beside it.
  const auto* first = static_cast<const uint8_t*>(value);
  const std::less_equal<const uint8_t*> notAfter;
  if (!notAfter(block.data(), first) || !notAfter(first, block.data() + block.size()) ||
      bytes > static_cast<size_t>(block.data() + block.size() - first)) {
    return Error::wrap("VerQueryValue " + subBlock, Error::system(win::kInvalidData));
  }
  return std::span<const uint8_t>(first, bytes);
}

}  // namespace hl
