// Registry values read back through RegGetValueW from a key the test writes under HKLM.
#include "platform/windows/windows_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/wide_text.h"

namespace hl {
namespace {

// A key of this test's own under HKLM\Software, removed again at the end.
class RegistryKey {
 public:
  // The view is kept because the destructor must name the same one. The path is converted from
  // path_, not from the moved-from parameter.
  RegistryKey(std::string path, REGSAM view) : path_(std::move(path)), view_(view) {
    const LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, wideText(path_).c_str(), 0, nullptr,
                                           0, KEY_SET_VALUE | view_, nullptr, &key_, nullptr);
    EXPECT_EQ(status, ERROR_SUCCESS) << "RegCreateKeyExW " << path_;
  }
  ~RegistryKey() {
    RegCloseKey(key_);
    // Deletes in the view the key was created in; with the other view the call would look in a
    // different part of the registry and leave this key behind.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, wideText(path_).c_str(), view_, 0);
  }

  void set(std::string_view name, DWORD type, const void* data, size_t size) {
    ASSERT_EQ(RegSetValueExW(key_, wideText(name).c_str(), 0, type, static_cast<const BYTE*>(data),
                             static_cast<DWORD>(size)),
              ERROR_SUCCESS);
  }
  // The size counts bytes and includes the ending NUL: "naïve text" has 10 characters, so (10 + 1)
  // * 2 = 22 bytes are stored.
  void setText(std::string_view name, DWORD type, std::string_view text) {
    const std::wstring wide = wideText(text);
    set(name, type, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  }

 private:
  const std::string path_;
  const REGSAM view_;
  HKEY key_ = nullptr;
};

// The process id keeps test runs that overlap from sharing a key, and the non-ASCII ending sends
// the path through the UTF-8 to wide conversion.
std::string testKeyPath() {
  return "Software\\HushlinkRegistryTest-" + std::to_string(GetCurrentProcessId()) + "-Zürich";
}

TEST(WindowsRegistry, ReadsEachTypeTheGateAndBannerUse) {
  RegistryKey key(testKeyPath(), KEY_WOW64_64KEY);
  // The top bit is set, so a sign-extended read would give 0xFFFFFFFFFEDCBA98 and fail the
  // comparison.
  const DWORD dword = 0xFEDCBA98;
  const uint64_t qword = 0x0123456789ABCDEF;
  // The leading zero and the 0xFF show that binary data is neither cut at a NUL nor converted as
  // text.
  const uint8_t binary[] = {0x00, 0xFF, 0x10};
  key.set("DangerousScriptExecution", REG_DWORD, &dword, sizeof dword);
  key.set("Big", REG_QWORD, &qword, sizeof qword);
  key.setText("Grüße", REG_SZ, "naïve text");
  key.setText("Expand", REG_EXPAND_SZ, "%SystemRoot%\\x");
  key.set("Bytes", REG_BINARY, binary, sizeof binary);

  struct Case {
    const char* name;
    RegistryType type;
    uint64_t number;
    std::string text;
  };
  const Case cases[] = {
      {"DangerousScriptExecution", RegistryType::kDword, 0xFEDCBA98, ""},
      {"Big", RegistryType::kQword, 0x0123456789ABCDEF, ""},
      {"Grüße", RegistryType::kString, 0, "naïve text"},
      {"Expand", RegistryType::kExpandString, 0, "%SystemRoot%\\x"},  // not expanded
      {"Bytes", RegistryType::kBinary, 0, std::string("\x00\xFF\x10", 3)},
  };
  // Declared after the key and so destroyed first: its cached handle is closed before the key is
  // deleted.
  WindowsRegistry registry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<RegistryValue> value = registry.getLocalMachineValue(testKeyPath(), c.name);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(value->type, c.type);
    EXPECT_EQ(value->number, c.number);
    EXPECT_EQ(value->text, c.text);
  }
}

TEST(WindowsRegistry, AbsentKeysAndValuesAreFileNotFound) {
  RegistryKey key(testKeyPath(), KEY_WOW64_64KEY);
  const DWORD one = 1;
  key.set("DangerousScriptExecution", REG_DWORD, &one, sizeof one);
  WindowsRegistry registry;
  const std::pair<std::string, std::string> absent[] = {
      {testKeyPath(), "NoSuchValue"},
      {testKeyPath() + "\\NoSuchKey", "DangerousScriptExecution"},
      // Cut at their NUL, these names would reach the value above.
      {testKeyPath(), std::string("DangerousScriptExecution\0X", 26)},
      {testKeyPath() + std::string("\0\\X", 3), "DangerousScriptExecution"},
  };
  for (const auto& [path, name] : absent) {
    const Result<RegistryValue> value = registry.getLocalMachineValue(path, name);
    ASSERT_FALSE(value) << path << " " << name;
    EXPECT_TRUE(value.error().hasCode(ERROR_FILE_NOT_FOUND)) << value.error().message();
  }
}

TEST(WindowsRegistry, AKeyThatAppearsLaterIsFound) {
  // A failed open is not remembered: the administrator may create the key while a tunnel runs.
  WindowsRegistry registry;
  const DWORD one = 1;
  // Has to run before the key is created, so that the same registry object has a failed open
  // behind it when it is asked again.
  ASSERT_FALSE(registry.getLocalMachineValue(testKeyPath(), "DangerousScriptExecution"));
  RegistryKey key(testKeyPath(), KEY_WOW64_64KEY);
  key.set("DangerousScriptExecution", REG_DWORD, &one, sizeof one);
  const Result<RegistryValue> value =
      registry.getLocalMachineValue(testKeyPath(), "DangerousScriptExecution");
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(value->number, 1u);
}

// On 64-bit Windows, HKLM\Software has separate 32-bit and 64-bit views. The value is written to
// the first, while the reader opens the second, so the lookup must fail.
TEST(WindowsRegistry, ValuesOfThe32BitViewAreNotRead) {
  RegistryKey key(testKeyPath(), KEY_WOW64_32KEY);
  const DWORD one = 1;
  key.set("DangerousScriptExecution", REG_DWORD, &one, sizeof one);
  WindowsRegistry registry;
  const Result<RegistryValue> value =
      registry.getLocalMachineValue(testKeyPath(), "DangerousScriptExecution");
  EXPECT_FALSE(value) << "read from the 32-bit view";
}

TEST(WindowsRegistry, AMultiStringValueIsRefused) {
  RegistryKey key(testKeyPath(), KEY_WOW64_64KEY);
  // The literal's own ending NUL closes the list: a, NUL, b, NUL, NUL makes 5 characters, or 10
  // bytes.
  const wchar_t multi[] = L"a\0b\0";
  key.set("Multi", REG_MULTI_SZ, multi, sizeof multi);
  WindowsRegistry registry;
  const Result<RegistryValue> value = registry.getLocalMachineValue(testKeyPath(), "Multi");
  ASSERT_FALSE(value);
  // The value exists and its bytes can be read; the refusal comes from decode, which has no case
  // for this type.
  EXPECT_TRUE(value.error().hasCode(ERROR_UNSUPPORTED_TYPE)) << value.error().message();
}

}  // namespace
}  // namespace hl
