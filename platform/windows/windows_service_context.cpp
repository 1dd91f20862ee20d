#include "platform/windows/windows_service_context.h"

#include <tlhelp32.h>

#include <iterator>
#include <optional>
#include <string>

#include "platform/windows/local_memory.h"
#include "platform/windows/system_folder.h"
#include "platform/windows/system_function.h"
#include "platform/windows/unique_handle.h"

namespace hl {
namespace {

constexpr DWORD kStartReasonLevel = 1;  // SERVICE_DYNAMIC_INFORMATION_LEVEL_START_REASON

// SERVICE_START_REASON.
struct ServiceStartReason {
  DWORD reason;
};

using QueryDynamicInformation = BOOL(WINAPI*)(SERVICE_STATUS_HANDLE, DWORD, void**);

// The process that created this one, from a snapshot of the process list.
std::optional<DWORD> parentProcessId() {
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  // A failed snapshot is INVALID_HANDLE_VALUE rather than null, hence the explicit comparison.
  if (snapshot.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand; the loop would then never run.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
  }
  return std::nullopt;
}

// The service control manager's program: services.exe in the system folder.
std::optional<std::wstring> serviceManagerImage() {
  const Result<std::wstring> folder = systemFolder();
  if (!folder) return std::nullopt;
  return *folder + L"\\services.exe";
}

}  // namespace

bool WindowsServiceContext::runningAsService() {
  const std::optional<DWORD> parent = parentProcessId();
  if (!parent) return false;
  // This is the least right that suffices for reading the image name, and the system grants it
  // even on protected processes.
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *parent));
  if (!process) return false;
  wchar_t image[MAX_PATH * 2];
  // Goes in as the capacity, 520 characters, and comes out as the path's length without its NUL,
  // which makes it comparable to manager->size().
  DWORD length = static_cast<DWORD>(std::size(image));
  if (!QueryFullProcessImageNameW(process.get(), 0, image, &length)) return false;
  const std::optional<std::wstring> manager = serviceManagerImage();
  // TRUE ignores case: C:\WINDOWS\system32\services.exe and C:\Windows\System32\services.exe, 32
  // characters each, are equal.
  return manager && manager->size() == length &&
         CompareStringOrdinal(image, static_cast<int>(length), manager->data(),
                              static_cast<int>(manager->size()), TRUE) == CSTR_EQUAL;
}

Result<uint32_t> WindowsServiceContext::serviceStartReason() {
  const auto query = loadedSystemFunction<QueryDynamicInformation>(
      L"advapi32.dll", "QueryServiceDynamicInformation");
  if (query == nullptr) return Error::system(win::kProcNotFound);
  void* information = nullptr;
  if (!query(status_, kStartReasonLevel, &information)) return lastSystemError();
  // The system allocated the answer with LocalAlloc for the caller to free.
  const LocalMemory<ServiceStartReason> reason(static_cast<ServiceStartReason*>(information));
  if (!reason) return Error::system(win::kInvalidData);
  return static_cast<uint32_t>(reason->reason);
}

}  // namespace hl
