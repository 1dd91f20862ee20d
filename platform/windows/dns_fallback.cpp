/*
 * Sets an adapter's DNS servers by running netsh and its domain by writing the registry, both
 * starting from the adapter's LUID. For the servers, the LUID becomes an interface index,
 * netshDnsCommands builds the argument lists, and runNetsh runs them one after another. For the
 * domain, the LUID becomes a GUID that names the registry key. The first failing step ends either
 * path with its error.
 */
#include "platform/windows/dns_fallback.h"

#include <array>
#include <cstring>
#include <memory>
#include <type_traits>

#include "platform/guid.h"
#include "platform/iphelper.h"
#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

struct KeyCloser {
  void operator()(HKEY key) const noexcept { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// What the child printed, so that a failure can say why.
std::string readAll(ChildProcess& child) {
  std::string output;
  std::array<uint8_t, 512> buffer;
  for (;;) {
    Result<size_t> read = child.readOutput(buffer);
    // A read error ends the text just as the end of output does; what came before it is still
    // returned.
    if (!read || *read == 0) return output;
    output.append(reinterpret_cast<const char*>(buffer.data()), *read);
  }
}

Error runNetsh(ProcessLauncher& processes, const std::string& netsh,
               const std::vector<std::string>& arguments) {
  // The program's path is also the first word of its own command line, as Windows programs expect.
  std::vector<std::string> line{netsh};
  line.insert(line.end(), arguments.begin(), arguments.end());
  const std::string commandLine = commandLineOf(line);
  Result<std::unique_ptr<ChildProcess>> child =
      processes.start(netsh, commandLine, processes.environment());
  if (!child) return Error::wrap("Unable to run " + commandLine, child.error());
  // Read to the end before waiting: a child blocked on a full output pipe would not exit.
  const std::string output = readAll(**child);
  Result<uint32_t> exitCode = (*child)->wait();
  if (!exitCode) return Error::wrap("Unable to run " + commandLine, exitCode.error());
  if (*exitCode != 0) {
    return Error::text(commandLine + " exited with " + std::to_string(*exitCode) + ": " + output);
  }
  return {};
}

Result<Guid> adapterGuid(const IphlpapiCalls& calls, uint64_t luid) {
  // The entry point may be null, which is reported as a missing procedure instead of being called.
  if (calls.ConvertInterfaceLuidToGuid == nullptr) return Error::system(win::kProcNotFound);
  NET_LUID netLuid{};
  netLuid.Value = luid;
  GUID native{};
  if (NETIO_STATUS status = calls.ConvertInterfaceLuidToGuid(&netLuid, &native)) {
    return Error::system(status);
  }
  Guid guid;
  static_assert(sizeof native == sizeof guid.bytes);
  std::memcpy(guid.bytes.data(), &native, sizeof native);
  return guid;
}

}  // namespace

std::vector<std::vector<std::string>> netshDnsCommands(uint32_t interfaceIndex, uint16_t family,
                                                       const std::vector<IpAddress>& servers) {
  const std::string context = family == kAfInet ? "ipv4" : "ipv6";
  const std::string name = "name=" + std::to_string(interfaceIndex);
  std::vector<std::vector<std::string>> commands;
  // The set command comes first because it replaces the list; the add commands then extend it. Two
  // servers on interface 7 give a set with name=7 and the first address, then an add with the
  // second address and index=2, as positions count from 1.
  commands.push_back({"interface", context, "set", "dnsservers", name, "source=static",
                      "address=" + (servers.empty() ? std::string("none") : servers[0].text()),
                      "register=both", "validate=no"});
  for (size_t i = 1; i < servers.size(); ++i) {
    commands.push_back({"interface", context, "add", "dnsservers", name,
                        "address=" + servers[i].text(), "index=" + std::to_string(i + 1),
                        "validate=no"});
  }
  return commands;
}

Error setDnsServersWithNetsh(const IphlpapiCalls& calls, ProcessLauncher& processes,
                             uint64_t luid, uint16_t family,
                             const std::vector<IpAddress>& servers) {
  if (calls.ConvertInterfaceLuidToIndex == nullptr) return Error::system(win::kProcNotFound);
  NET_LUID netLuid{};
  netLuid.Value = luid;
  NET_IFINDEX index = 0;
  if (NETIO_STATUS status = calls.ConvertInterfaceLuidToIndex(&netLuid, &index)) {
    return Error::system(status);
  }
  Result<std::string> folder = processes.systemDirectory();
  if (!folder) return folder.error();
  const std::string netsh = *folder + "\\netsh.exe";
  // Stops at the first failure; servers set by earlier runs stay in place.
  for (const auto& arguments : netshDnsCommands(index, family, servers)) {
    if (Error error = runNetsh(processes, netsh, arguments)) return error;
  }
  return {};
}

Error setAdapterDomain(const IphlpapiCalls& calls, uint64_t luid, const std::string& domain) {
  Result<Guid> guid = adapterGuid(calls, luid);
  if (!guid) return guid.error();
  const std::wstring path =
      wideText("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" +
               guidText(*guid));
  HKEY opened = nullptr;
  // Opens an existing key only, so an adapter without one gives an error and nothing is created.
  if (LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &opened)) {
    return Error::system(static_cast<uint32_t>(status));
  }
  UniqueKey key(opened);
  const std::wstring value = wideText(domain);
  // The size is in bytes and includes the terminator: "lan" gives (3 + 1) * 2 = 8. An empty domain
  // is stored as an empty string, not deleted.
  const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  if (LSTATUS status = RegSetValueExW(key.get(), L"Domain", 0, REG_SZ,
                                      reinterpret_cast<const BYTE*>(value.c_str()), bytes)) {
    return Error::system(static_cast<uint32_t>(status));
  }
  return {};
}

}  // namespace hl
