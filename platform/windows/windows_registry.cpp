#include "platform/windows/windows_registry.h"

#include <cstring>
#include <vector>

#include "platform/windows/wide_text.h"

namespace hl {
namespace {

// RegGetValueW's flags: any type, REG_EXPAND_SZ as stored.
constexpr DWORD kAnyTypeAsStored = RRF_RT_ANY | RRF_NOEXPAND;

// Works from the last byte down, so the first stored byte ends up lowest: 98 BA DC FE gives
// 0xFEDCBA98.
uint64_t littleEndian(const std::vector<uint8_t>& bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// Drops every NUL at the end, however many were stored, but keeps those inside the text. An odd
// last byte is left out by the division.
std::string storedText(const std::vector<uint8_t>& bytes) {
  std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return utf8Text(text);
}

Result<RegistryValue> decode(DWORD type, std::vector<uint8_t> bytes) {
  RegistryValue value;
  switch (type) {
    case REG_DWORD:
    case REG_QWORD:
      // A number's stored size need not match its type, so a REG_DWORD of 3 bytes is refused
      // instead of being padded.
      if (bytes.size() != (type == REG_DWORD ? 4u : 8u)) return Error::system(ERROR_INVALID_DATA);
      value.type = type == REG_DWORD ? RegistryType::kDword : RegistryType::kQword;
      value.number = littleEndian(bytes);
      return value;
    case REG_SZ:
    case REG_EXPAND_SZ:
      value.type = type == REG_SZ ? RegistryType::kString : RegistryType::kExpandString;
      value.text = storedText(bytes);
      return value;
    case REG_BINARY:
      value.type = RegistryType::kBinary;
      value.text.assign(bytes.begin(), bytes.end());
      return value;
    default:
      return Error::system(ERROR_UNSUPPORTED_TYPE);
  }
}

// The value's type and bytes; asks again, a few times, when the value grew between the size and
// the read.
Result<RegistryValue> readValue(HKEY key, const std::wstring& name) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status =
        RegGetValueW(key, nullptr, name.c_str(), kAnyTypeAsStored, &type, nullptr, &size);
    if (status != ERROR_SUCCESS) return Error::system(static_cast<uint32_t>(status));
    std::vector<uint8_t> bytes(size);
    status = RegGetValueW(key, nullptr, name.c_str(), kAnyTypeAsStored, &type, bytes.data(), &size);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return Error::system(static_cast<uint32_t>(status));
    // The value may also have shrunk since the size was asked; the second call's size is the one
    // that counts.
    bytes.resize(size);
    return decode(type, std::move(bytes));
  }
  return Error::system(ERROR_MORE_DATA);
}

}  // namespace

WindowsRegistry::~WindowsRegistry() {
  // openKey hands out these same handles, so callers must not close them, nor use them after this
  // object is gone.
  for (auto& [path, key] : keys_) RegCloseKey(key);
}

Result<HKEY> WindowsRegistry::openKey(std::string_view path) {
  const std::wstring widePath = wideText(path);
  // Held across the open as well as the lookup, so two threads asking for the same path cannot
  // both open it and leave one handle outside the map.
  std::lock_guard lock(mutex_);
  if (auto found = keys_.find(widePath); found != keys_.end()) return found->second;
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, widePath.c_str(), 0,
                                       KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (status != ERROR_SUCCESS) return Error::system(static_cast<uint32_t>(status));
  keys_.emplace(widePath, key);
  return key;
}

Result<RegistryValue> WindowsRegistry::getLocalMachineValue(std::string_view path,
                                                            std::string_view name) {
  // The calls read a name up to its first NUL: a longer one would reach another key or value,
  // and no key or value has a name that holds one.
  if (path.find('\0') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return Error::system(ERROR_FILE_NOT_FOUND);
  }
  auto key = openKey(path);
  if (!key) return key.error();
  return readValue(*key, wideText(name));
}

}  // namespace hl
