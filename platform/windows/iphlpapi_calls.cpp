#include "platform/windows/iphlpapi_calls.h"

#include <utility>

namespace hl {
namespace {

// Binds `slot` to the export `name`, leaving it null when the library has none.
template <typename Function>
void bind(const DynamicLibrary& library, const char* name, Function*& slot) {
  Result<void*> address = library.find(name);
  slot = address ? reinterpret_cast<Function*>(*address) : nullptr;
}

}  // namespace

IphlpapiLibrary::IphlpapiLibrary(std::optional<DynamicLibrary> library,
                                 std::unique_ptr<IphlpapiCalls> calls)
    : library_(std::move(library)), calls_(std::move(calls)) {}
IphlpapiLibrary::IphlpapiLibrary(IphlpapiLibrary&&) noexcept = default;
IphlpapiLibrary& IphlpapiLibrary::operator=(IphlpapiLibrary&&) noexcept = default;
IphlpapiLibrary::~IphlpapiLibrary() = default;

Result<IphlpapiLibrary> IphlpapiLibrary::load(const std::string& fileName) {
  Result<DynamicLibrary> library = DynamicLibrary::load(fileName);
  if (!library) return library.error();
  return bound(std::move(*library));
}

IphlpapiLibrary IphlpapiLibrary::bound(DynamicLibrary library) {
  auto calls = std::make_unique<IphlpapiCalls>();
  bind(library, "GetAdaptersAddresses", calls->GetAdaptersAddresses);
  bind(library, "GetIfEntry2", calls->GetIfEntry2);
  bind(library, "GetBestInterfaceEx", calls->GetBestInterfaceEx);
  bind(library, "GetBestRoute2", calls->GetBestRoute2);
  bind(library, "ResolveIpNetEntry2", calls->ResolveIpNetEntry2);
  bind(library, "GetIpInterfaceEntry", calls->GetIpInterfaceEntry);
  bind(library, "SetIpInterfaceEntry", calls->SetIpInterfaceEntry);
  bind(library, "GetUnicastIpAddressTable", calls->GetUnicastIpAddressTable);
  bind(library, "InitializeUnicastIpAddressEntry", calls->InitializeUnicastIpAddressEntry);
  bind(library, "CreateUnicastIpAddressEntry", calls->CreateUnicastIpAddressEntry);
  bind(library, "DeleteUnicastIpAddressEntry", calls->DeleteUnicastIpAddressEntry);
  bind(library, "GetIpForwardTable2", calls->GetIpForwardTable2);
  bind(library, "InitializeIpForwardEntry", calls->InitializeIpForwardEntry);
  bind(library, "CreateIpForwardEntry2", calls->CreateIpForwardEntry2);
  bind(library, "DeleteIpForwardEntry2", calls->DeleteIpForwardEntry2);
  bind(library, "FreeMibTable", calls->FreeMibTable);
  bind(library, "ConvertInterfaceLuidToGuid", calls->ConvertInterfaceLuidToGuid);
  bind(library, "ConvertInterfaceLuidToIndex", calls->ConvertInterfaceLuidToIndex);
  bind(library, "SetInterfaceDnsSettings", calls->SetInterfaceDnsSettings);
  bind(library, "NotifyRouteChange2", calls->NotifyRouteChange2);
  bind(library, "NotifyIpInterfaceChange", calls->NotifyIpInterfaceChange);
  bind(library, "CancelMibChangeNotify2", calls->CancelMibChangeNotify2);
  bind(library, "GetExtendedTcpTable", calls->GetExtendedTcpTable);
  bind(library, "GetExtendedUdpTable", calls->GetExtendedUdpTable);
  bind(library, "GetOwnerModuleFromTcpEntry", calls->GetOwnerModuleFromTcpEntry);
  bind(library, "GetOwnerModuleFromTcp6Entry", calls->GetOwnerModuleFromTcp6Entry);
  bind(library, "GetOwnerModuleFromUdpEntry", calls->GetOwnerModuleFromUdpEntry);
  bind(library, "GetOwnerModuleFromUdp6Entry", calls->GetOwnerModuleFromUdp6Entry);
  return IphlpapiLibrary(std::move(library), std::move(calls));
}

IphlpapiLibrary IphlpapiLibrary::system() {
  Result<DynamicLibrary> library = DynamicLibrary::loadFromSystemFolder("iphlpapi.dll");
  if (library) return bound(std::move(*library));
  return IphlpapiLibrary(std::nullopt, std::make_unique<IphlpapiCalls>());
}

}  // namespace hl
