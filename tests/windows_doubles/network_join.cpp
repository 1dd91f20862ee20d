#include "tests/windows_doubles/network_join.h"

#include "tests/windows_doubles/iphlpapi/double_control.h"

namespace driver_double {
namespace {

// The export `name` of the process's iphlpapi.dll, when it is the double.
template <class Function>
Function networkExport(const char* name) {
  HMODULE iphlpapi = GetModuleHandleW(L"iphlpapi.dll");
  return iphlpapi != nullptr
             ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(iphlpapi, name)))
             : nullptr;
}

}  // namespace

std::optional<uint64_t> joinNetwork(const std::u16string& alias, const void* guid) {
  auto join = networkExport<IphlpDoubleJoinAdapterFn>("IphlpDoubleJoinAdapter");
  if (join == nullptr) return std::nullopt;
  return join(reinterpret_cast<const wchar_t*>(alias.c_str()), static_cast<const GUID*>(guid));
}

void leaveNetwork(uint64_t luid) {
  if (auto leave = networkExport<IphlpDoubleLeaveAdapterFn>("IphlpDoubleLeaveAdapter")) {
    leave(luid);
  }
}

}  // namespace driver_double
