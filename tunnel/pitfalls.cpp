/*
 * Looks for Windows conditions known to trouble a tunnel and logs one warning line for each it
 * finds: a disabled DNS cache service, an outdated NetKVM driver, and a non-tunnel interface whose
 * settings would loop endpoint traffic. The check functions read the system through the ports they
 * are given and return silently when a query fails, so a quiet log does not prove a condition
 * absent. PitfallChecks runs them on background tasks that hold copies of their input. Starting a
 * check drops the finished tasks, and the destructor joins the rest.
 */
#include "tunnel/pitfalls.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "base/format.h"
#include "base/task.h"
#include "base/utf.h"

namespace hl {
namespace {

using module_list::kFileNameOffsetAt;
using module_list::kFullPathAt;
using module_list::kFullPathSize;
using module_list::kModulesAt;
using module_list::kRecordSize;
constexpr uint32_t kFirstListSize = 131072;
// The list may grow between two asks as drivers load; a system that keeps answering "too small"
// or asks for an absurd size is given up on rather than followed for ever.
constexpr int kListAttempts = 16;
constexpr uint32_t kLargestList = 64u << 20;

// VS_FIXEDFILEINFO: the file version's two 32-bit halves at bytes 8 and 12 of a 52-byte value.
constexpr size_t kFixedInfoSize = 52;
constexpr size_t kFileVersionMsAt = 8;
constexpr size_t kFileVersionLsAt = 12;

// Packs the four parts so that plain integer comparison orders versions, in the same layout
// fileVersion returns. 100.85.104.20800 becomes 0x0064005500685140.
constexpr uint64_t version(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision) {
  return (uint64_t{major} << 48) | (uint64_t{minor} << 32) | (uint64_t{build} << 16) | revision;
}
constexpr uint64_t kOldestAffected = version(40, 0, 0, 0);
constexpr uint64_t kFixedNetKvm = version(100, 85, 104, 20800);

// Copies the bytes because the offset may not be aligned for a direct 32-bit read. Nothing is
// checked here: the caller must know that at + 4 lies within the span.
uint32_t read32(std::span<const uint8_t> bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

uint16_t read16(std::span<const uint8_t> bytes, size_t at) {
  uint16_t value;
  std::memcpy(&value, bytes.data() + at, 2);
  return value;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Compares whole bytes first, then the leading bits of the last one: /20 checks two bytes with
// 0xFF and the third with 0xFF << 4, which is 0xF0. A /0 prefix never enters the loop and so
// matches every address of its family. Rejecting an over-long prefix up front keeps the loop
// inside the address bytes.
bool prefixContains(const IpPrefix& prefix, const IpAddress& address) {
  if (prefix.address.family() != address.family() || prefix.bits > address.size() * 8) {
    return false;
  }
  const uint8_t* a = prefix.address.bytes();
  const uint8_t* b = address.bytes();
  int bits = prefix.bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::optional<std::vector<uint8_t>> loadedModules(SystemInformation& systemInfo) {
  std::vector<uint8_t> buffer(kFirstListSize);
  for (int attempt = 1;; ++attempt) {
    uint32_t length = 0;
    const uint32_t status = systemInfo.ntQuerySystemInformation(kSystemModuleInformation, buffer,
                                                                length);
    if (status == kStatusSuccess) {
      // Trims the unused tail so later bounds checks see only what was written. A zero or larger
      // length leaves the buffer as it is.
      if (length != 0 && length < buffer.size()) buffer.resize(length);
      return buffer;
    }
    // Only a length mismatch is worth another try, and only with a usable length to size the next
    // buffer.
    if (status != kStatusInfoLengthMismatch || attempt == kListAttempts || length == 0 ||
        length > kLargestList) {
      return std::nullopt;
    }
    buffer.assign(length, 0);
  }
}

std::optional<uint64_t> fileVersion(FileVersionInfo& versions, const std::string& path) {
  auto size = versions.getFileVersionInfoSize(path);
  if (!size || *size == 0) return std::nullopt;
  std::vector<uint8_t> block(*size);
  // An Error that tests true means failure.
  if (versions.getFileVersionInfo(path, block)) return std::nullopt;
  auto fixed = versions.verQueryValue(block, "\\");
  // The size check covers both reads below, which end at byte 16.
  if (!fixed || fixed->size() < kFixedInfoSize) return std::nullopt;
  return (uint64_t{read32(*fixed, kFileVersionMsAt)} << 32) | read32(*fixed, kFileVersionLsAt);
}

// The route chosen so far for one endpoint.
struct endpointRoute {
  IpAddress addr;
  std::u16string name;
  // Costs are summed in 64 bits, as for the default routes; nothing chosen yet ranks above all.
  uint64_t lowestMetric = std::numeric_limits<uint64_t>::max();
  // Zero together with the maximal metric lets even a /0 route become the first choice.
  uint8_t highestCIDR = 0;
  // This flag and the name describe the last chosen route outside the tunnel. They stay when a
  // tunnel route replaces it, which is how the final test can see both.
  bool weakHostSend = false;
  bool finalIsOurs = false;
};

}  // namespace

std::optional<std::string> findNetKvmPath(std::span<const uint8_t> moduleList) {
  if (moduleList.size() < 4) return std::nullopt;
  // The stored count is capped by the whole records that fit in the buffer, so a count too large
  // for the data cannot lead past its end.
  const size_t room = moduleList.size() < kModulesAt ? 0 : (moduleList.size() - kModulesAt) / kRecordSize;
  const size_t count = std::min<size_t>(read32(moduleList, 0), room);
  for (size_t i = 0; i < count; ++i) {
    const auto record = moduleList.subspan(kModulesAt + i * kRecordSize, kRecordSize);
    const auto pathBytes = record.subspan(kFullPathAt, kFullPathSize);
    // A path without a terminating zero takes the whole field.
    const auto end = std::find(pathBytes.begin(), pathBytes.end(), uint8_t{0});
    const std::string fullPath(pathBytes.begin(), end);
    const size_t nameOffset = read16(record, kFileNameOffsetAt);
    // The offset comes from the record, and substr throws when it lies beyond the end. In
    // \SystemRoot\System32\drivers\netkvm.sys the name starts at offset 29.
    if (nameOffset >= fullPath.size()) continue;
    if (equalsIgnoringCase(std::string_view(fullPath).substr(nameOffset), "netkvm.sys")) {
      return fullPath;
    }
  }
  return std::nullopt;
}

void pitfallDnsCacheDisabled(const PitfallPorts& ports) {
  auto manager = ports.services.openSCManager(kScManagerAllAccess);
  if (!manager) return;
  auto service = (*manager)->openService("dnscache", kServiceQueryConfig);
  if (!service) return;
  auto config = (*service)->queryServiceConfig();
  if (!config || config->startType != service_start::kDisabled) return;
  ports.log.line("Warning: the " + quote(config->displayName) +
                 " (dnscache) service is disabled; please re-enable it");
}

void pitfallVirtioNetworkDriver(const PitfallPorts& ports) {
  auto modules = loadedModules(ports.systemInfo);
  if (!modules) return;
  auto path = findNetKvmPath(*modules);
  if (!path) return;
  // The kernel reports paths in its own namespace, such as \SystemRoot\..., which file functions
  // can open only behind this prefix.
  auto found = fileVersion(ports.fileVersions, R"(\\?\GLOBALROOT)" + *path);
  if (!found || *found < kOldestAffected || *found >= kFixedNetKvm) return;
  ports.log.line(
      "Warning: the VirtIO network driver (NetKVM) is out of date and may cause known problems; "
      "please update to v100.85.104.20800 or later");
}

void pitfallWeakHostSend(uint16_t family, const std::vector<std::string>& endpointHosts,
                         uint64_t ourLuid, const PitfallPorts& ports) {
  auto table = ports.ipConfig.getIpForwardTable2(family);
  if (!table) return;
  std::vector<endpointRoute> endpoints;
  for (const std::string& host : endpointHosts) {
    auto addr = IpAddress::parse(host, true);
    if (!addr || addr->isV4() != (family == kAfInet)) continue;
    endpointRoute route;
    route.addr = *addr;
    endpoints.push_back(std::move(route));
  }
  for (const RouteRow& row : *table) {
    // Read once per row, and only when some endpoint needs it.
    std::optional<Result<IfRow>> ifRow;
    std::optional<Result<IpInterfaceRow>> ipInterface;
    for (endpointRoute& e : endpoints) {
      if (row.destination.bits < e.highestCIDR || !prefixContains(row.destination, e.addr)) continue;
      // The outer optional records that the question was asked, so a failed read is not repeated
      // for the row's other endpoints.
      if (!ifRow) ifRow = ports.ipHelper.getIfEntry2(row.interfaceLuid);
      if (!*ifRow || (**ifRow).operStatus != OperStatus::kUp) continue;
      if (!ipInterface) ipInterface = ports.ipConfig.getIpInterfaceEntry(family, row.interfaceLuid);
      if (!*ipInterface) continue;
      const uint64_t cost = uint64_t{row.metric} + (**ipInterface).metric;
      // Cost matters only between equal prefix lengths, and on a tie the later row wins.
      if (row.destination.bits == e.highestCIDR && cost > e.lowestMetric) continue;
      e.lowestMetric = cost;
      e.highestCIDR = row.destination.bits;
      e.finalIsOurs = row.interfaceLuid == ourLuid;
      if (!e.finalIsOurs) {
        e.name = (**ifRow).alias;
        e.weakHostSend = (**ipInterface).forwardingEnabled || (**ipInterface).weakHostSend;
      }
    }
  }
  std::vector<std::u16string> names;
  for (const endpointRoute& e : endpoints) {
    // Several endpoints may share an interface, which is then named once.
    if (e.weakHostSend && e.finalIsOurs &&
        std::find(names.begin(), names.end(), e.name) == names.end()) {
      names.push_back(e.name);
    }
  }
  for (const std::u16string& name : names) {
    ports.log.line("Warning: the " + quote(utf16UnitsToUtf8(name)) +
                   " interface has Forwarding/WeakHostSend enabled, which will cause routing loops");
  }
}

PitfallChecks::~PitfallChecks() {
  std::vector<Task> tasks;
  {
    // The lock covers only the swap, so the joins happen after it is released. The checks ignore
    // the stop token, so destruction waits for a running check to finish.
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  // jthreads join as they go.
}

void PitfallChecks::evaluateStaticPitfalls() {
  start("static pitfalls", [ports = ports_] {
    pitfallDnsCacheDisabled(ports);
    pitfallVirtioNetworkDriver(ports);
  });
}

void PitfallChecks::evaluateDynamicPitfalls(uint16_t family, const TunnelConfig& conf,
                                            uint64_t ourLuid) {
  // The task keeps its own copy of what it reads, so it never depends on the run's lifetime.
  std::vector<std::string> hosts;
  for (const TunnelPeer& peer : conf.peers) hosts.push_back(peer.endpoint.host);
  start("dynamic pitfalls", [ports = ports_, family, hosts = std::move(hosts), ourLuid] {
    pitfallWeakHostSend(family, hosts, ourLuid, ports);
  });
}

void PitfallChecks::start(std::string name, std::function<void()> check) {
  // Shared by the list entry and the task, so the flag stays valid whichever goes first and when
  // the vector moves its entries.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  // A family is set up again whenever Windows re-creates its interface: drop finished tasks so
  // a long run does not collect them.
  std::erase_if(tasks_, [](const Task& task) { return task.done->load(); });
  // The flag is set as the task's last act, so joining an entry dropped above takes hardly any
  // time while the mutex is held.
  tasks_.push_back({done, startTask(std::move(name), [check = std::move(check), done](std::stop_token) {
                      runGuarded("pitfall check", check);
                      *done = true;
                    })});
}

}  // namespace hl
