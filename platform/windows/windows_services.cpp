#include "platform/windows/windows_services.h"

#include <windows.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const noexcept { CloseServiceHandle(handle); }
};
using UniqueServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// The configuration can grow between the call that sizes the buffer and the one that fills it
// (an administrator renames the service); a few rounds settle it.
constexpr int kConfigRounds = 4;
// QueryServiceConfigW documents 8 KiB as the largest configuration.
constexpr DWORD kLargestConfig = 8 * 1024;

class WindowsService final : public ServiceHandle {
 public:
  explicit WindowsService(UniqueServiceHandle handle) : handle_(std::move(handle)) {}

  Result<ServiceConfig> queryServiceConfig() override {
    DWORD needed = 0;
    if (QueryServiceConfigW(handle_.get(), nullptr, 0, &needed)) {
      return Error::wrap("QueryServiceConfig", Error::system(win::kInvalidData));
    }
    for (int round = 0; round < kConfigRounds; ++round) {
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return lastError("QueryServiceConfig");
      if (needed < sizeof(QUERY_SERVICE_CONFIGW) || needed > kLargestConfig) {
        return Error::wrap("QueryServiceConfig", Error::system(win::kInvalidData));
      }
      // Storage of the structure's own alignment: it holds pointers into the rest of the buffer.
      std::vector<QUERY_SERVICE_CONFIGW> storage(needed / sizeof(QUERY_SERVICE_CONFIGW) + 1);
      const DWORD size = static_cast<DWORD>(storage.size() * sizeof(QUERY_SERVICE_CONFIGW));
      if (QueryServiceConfigW(handle_.get(), storage.data(), size, &needed)) {
        const QUERY_SERVICE_CONFIGW& config = storage.front();
        return ServiceConfig{config.dwStartType,
                             config.lpDisplayName ? utf8Text(config.lpDisplayName) : std::string()};
      }
    }
    return Error::wrap("QueryServiceConfig", Error::system(win::kInsufficientBuffer));
  }

 private:
  const UniqueServiceHandle handle_;
};

class WindowsServiceManager final : public ServiceManagerHandle {
 public:
  explicit WindowsServiceManager(UniqueServiceHandle handle) : handle_(std::move(handle)) {}

  Result<std::unique_ptr<ServiceHandle>> openService(const std::string& name,
                                                     uint32_t access) override {
    // The call reads the name up to its first NUL: a longer name would open another service.
    if (name.find('\0') != std::string::npos) return Error::system(win::kServiceDoesNotExist);
    UniqueServiceHandle service(OpenServiceW(handle_.get(), wideText(name).c_str(), access));
    if (!service) return lastError("OpenService " + name);
    return std::unique_ptr<ServiceHandle>(std::make_unique<WindowsService>(std::move(service)));
  }

 private:
  const UniqueServiceHandle handle_;
};

}  // namespace

Result<std::unique_ptr<ServiceManagerHandle>> WindowsServices::openSCManager(uint32_t access) {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, access));
  if (!manager) return lastError("OpenSCManager");
  return std::unique_ptr<ServiceManagerHandle>(
      std::make_unique<WindowsServiceManager>(std::move(manager)));
}

}  // namespace hl
