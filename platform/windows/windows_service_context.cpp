#include "platform/windows/windows_service_context.h"


namespace hl {
namespace {

constexpr DWORD kStartReasonLevel = 1;  // SERVICE_DYNAMIC_INFORMATION_LEVEL_START_REASON

// SERVICE_START_REASON.
struct ServiceStartReason {
  DWORD reason;
};

using QueryDynamicInformation = BOOL(WINAPI*)(SERVICE_STATUS_HANDLE, DWORD, void**);

}  // namespace

bool WindowsServiceContext::runningAsService() {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID serviceGroup = nullptr;
  if (!AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_SERVICE_RID, 0, 0, 0, 0, 0, 0, 0,
                                &serviceGroup)) {
    return false;
  }
  BOOL member = FALSE;
  const BOOL checked = CheckTokenMembership(nullptr, serviceGroup, &member);
  FreeSid(serviceGroup);
  return checked && member;
}

Result<uint32_t> WindowsServiceContext::serviceStartReason() {
  const HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
  const auto query = advapi ? reinterpret_cast<QueryDynamicInformation>(reinterpret_cast<void*>(
                                  GetProcAddress(advapi, "QueryServiceDynamicInformation")))
                            : nullptr;
  if (query == nullptr) return Error::system(win::kProcNotFound);
  void* information = nullptr;
  if (!query(status_, kStartReasonLevel, &information)) return Error::system(GetLastError());
  if (information == nullptr) return Error::system(win::kInvalidData);
  const DWORD reason = static_cast<const ServiceStartReason*>(information)->reason;
  // The system allocated the answer with LocalAlloc for the caller to free.
  LocalFree(information);
  return static_cast<uint32_t>(reason);
}

}  // namespace hl
