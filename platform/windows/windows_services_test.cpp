// The service control manager under the real advapi32: a service this test creates, read back.
#include "platform/windows/windows_services.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace hl {
namespace {

// A demand-start service of this test, deleted at the end. Creating one needs an administrator,
// as Wine's default user is.
class TestService {
 public:
  // Failures are kept instead of asserted, so that each test can choose between skipping and
  // failing. If the manager cannot be opened, service_ stays null and error_ holds that call's
  // code.
  TestService(const std::wstring& name, const std::wstring& displayName, DWORD startType) {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (!manager_) {
      error_ = GetLastError();
      return;
    }
    // A service needs some program to be registered; this test's own path will do, because no test
    // here starts the service.
    wchar_t program[MAX_PATH];
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    // The handle has just the rights setStartType and the destructor use. It cannot read the
    // configuration, so that has to go through the handles the port opens.
    service_ = CreateServiceW(manager_, name.c_str(), displayName.c_str(),
                              SERVICE_CHANGE_CONFIG | DELETE, SERVICE_WIN32_OWN_PROCESS, startType,
                              SERVICE_ERROR_IGNORE, program, nullptr, nullptr, nullptr, nullptr,
                              nullptr);
    error_ = service_ ? 0 : GetLastError();
  }
  ~TestService() {
    if (service_) {
      // Deletion only marks the service; the system removes it once its last handle is closed.
      // Handles a test opens after constructing this object are closed before this destructor
      // runs.
      DeleteService(service_);
      CloseServiceHandle(service_);
    }
    if (manager_) CloseServiceHandle(manager_);
  }
  // A copy would delete the service and close both handles a second time.
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  bool created() const { return service_ != nullptr; }
  DWORD error() const { return error_; }
  // Call it only when created() is true. SERVICE_NO_CHANGE and the null arguments leave the other
  // settings, the display name included, as they were.
  bool setStartType(DWORD startType) {
    return ChangeServiceConfigW(service_, SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
  DWORD error_ = ERROR_INVALID_HANDLE;
};

// Only a user who is no administrator is spared these tests; any other failure to create the
// service is a failure.
bool refusedToNonAdministrator(const TestService& service) {
  return !service.created() && service.error() == ERROR_ACCESS_DENIED;
}

std::wstring uniqueName(const wchar_t* stem) {
  return stem + std::to_wstring(GetCurrentProcessId());
}

// Opens the manager and the service afresh on each call, so no handle or answer carries over from
// an earlier read. Whichever step fails returns its own error.
Result<ServiceConfig> readConfig(const std::wstring& name) {
  WindowsServices services;
  auto manager = services.openSCManager(kScManagerAllAccess);
  if (!manager) return manager.error();
  // Copies the name character by character, which is right only for ASCII; the names here are
  // ASCII stems followed by digits.
  auto service = (*manager)->openService(std::string(name.begin(), name.end()), kServiceQueryConfig);
  if (!service) return service.error();
  return (*service)->queryServiceConfig();
}

TEST(WindowsServices, StartTypeAndNonAsciiDisplayNameAreReadBack) {
  const std::wstring name = uniqueName(L"hl-test-service-");
  TestService created(name, L"Dienst f\u00fcr T\u00fcnnel \u2713", SERVICE_DISABLED);
  if (refusedToNonAdministrator(created)) {
    GTEST_SKIP() << "creating a service needs an administrator";
  }
  ASSERT_TRUE(created.created()) << "CreateService failed with " << created.error();

  Result<ServiceConfig> config = readConfig(name);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->startType, service_start::kDisabled);
  // In UTF-8 ü (U+00FC) is the two bytes C3 BC and the check mark (U+2713) the three bytes E2 9C
  // 93.
  EXPECT_EQ(config->displayName, "Dienst f\xc3\xbcr T\xc3\xbcnnel \xe2\x9c\x93");

  // Every query asks the manager anew.
  for (const DWORD startType : {SERVICE_AUTO_START, SERVICE_DEMAND_START}) {
    // The type goes from disabled to automatic to demand start. Each differs from the one before,
    // so a stale answer would show.
    ASSERT_TRUE(created.setStartType(startType));
    config = readConfig(name);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->startType, startType);
  }
}

TEST(WindowsServices, ALongDisplayNameTakesTheSecondCall) {
  const std::wstring name = uniqueName(L"hl-test-long-");
  // Stays within the 256 characters a display name may have. Each é is one UTF-16 unit but two
  // UTF-8 bytes, so the expected text is 500 bytes long.
  const std::wstring displayName(250, L'\u00e9');
  TestService created(name, displayName, SERVICE_DEMAND_START);
  if (refusedToNonAdministrator(created)) {
    GTEST_SKIP() << "creating a service needs an administrator";
  }
  ASSERT_TRUE(created.created()) << "CreateService failed with " << created.error();

  const Result<ServiceConfig> config = readConfig(name);
  ASSERT_TRUE(config) << config.error().message();
  std::string expected;
  for (int i = 0; i < 250; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(config->displayName, expected);
}

TEST(WindowsServices, AHandleWithoutTheRightToReadTheConfigurationKeepsTheRefusal) {
  const std::wstring name = uniqueName(L"hl-test-rights-");
  TestService created(name, L"rights", SERVICE_DEMAND_START);
  if (refusedToNonAdministrator(created)) {
    GTEST_SKIP() << "creating a service needs an administrator";
  }
  ASSERT_TRUE(created.created()) << "CreateService failed with " << created.error();

  WindowsServices services;
  auto manager = services.openSCManager(kScManagerAllAccess);
  ASSERT_TRUE(manager) << manager.error().message();
  // Opening succeeds with this right, so the refusal has to come from the query itself. Its first
  // sizing call fails with access denied instead of a short buffer, and the query returns that
  // code without retrying.
  auto service = (*manager)->openService(std::string(name.begin(), name.end()), SERVICE_QUERY_STATUS);
  ASSERT_TRUE(service) << service.error().message();
  const Result<ServiceConfig> config = (*service)->queryServiceConfig();
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().hasCode(win::kAccessDenied)) << config.error().message();
}

TEST(WindowsServices, AMissingServiceKeepsItsCode) {
  WindowsServices services;
  auto manager = services.openSCManager(kScManagerAllAccess);
  ASSERT_TRUE(manager) << manager.error().message();
  // The explicit length 9 keeps the NUL and the x in the string. Read only up to the NUL, the name
  // would be Spooler, a real service on many systems, so the port answers with the missing service
  // code before calling the system.
  for (const std::string& name : {std::string("hl-no-such-service"),
                                 std::string("Spooler\0x", 9)}) {
    auto service = (*manager)->openService(name, kServiceQueryConfig);
    ASSERT_FALSE(service) << name;
    EXPECT_TRUE(service.error().hasCode(win::kServiceDoesNotExist)) << service.error().message();
  }
}

}  // namespace
}  // namespace hl
