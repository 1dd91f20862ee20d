// For tests: how many kernel handles and threads this process holds, to show that a run leaves
// none behind. The handles are counted in the system's handle table (NtQuerySystemInformation,
// class 16), since GetProcessHandleCount answers 0 under Wine.
#pragma once

#include <windows.h>
// After windows.h:
#include <tlhelp32.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/windows/unique_handle.h"

namespace process_census {

inline size_t handleCount() {
  struct Entry {  // SYSTEM_HANDLE_TABLE_ENTRY_INFO
    ULONG ownerProcessId;
    BYTE objectType;
    BYTE flags;
    USHORT value;
    PVOID object;
    ULONG access;
  };
  using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  constexpr ULONG kSystemHandleInformation = 16;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  const auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  std::vector<unsigned char> table(1 << 16);
  LONG status = 0;
  ULONG needed = 0;
  while ((status = query(kSystemHandleInformation, table.data(), static_cast<ULONG>(table.size()),
                         &needed)) == kInfoLengthMismatch) {
    table.resize(table.size() * 2);
  }
  if (status != 0) return 0;
  // The count comes from the system: no more entries than the table holds are read.
  const size_t count = std::min<size_t>(*reinterpret_cast<const ULONG*>(table.data()),
                                        (table.size() - sizeof(void*)) / sizeof(Entry));
  const auto* entries = reinterpret_cast<const Entry*>(table.data() + sizeof(void*));
  size_t own = 0;
  for (size_t i = 0; i < count; ++i) own += entries[i].ownerProcessId == GetCurrentProcessId();
  return own;
}

inline size_t threadCount() {
  hl::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  size_t own = 0;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    own += entry.th32OwnerProcessID == GetCurrentProcessId();
  }
  return own;
}

}  // namespace process_census
