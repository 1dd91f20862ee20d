/*
 * Builds a whole simulated Windows machine from a scenario text and keeps it observable from
 * outside the process. fromScenarioFile feeds the text line by line to applyScenarioLine, where
 * the first word picks the simulated part to set up. Two optional background tasks then work on
 * the running machine: one applies requests appended to a file, the other mirrors text() into a
 * state file when it has changed. The port getters hand out either the simulated part itself or
 * its call recorder, so the scenario has to be applied before a program takes its ports.
 */
#include "platform/sim/sim_machine.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/parse_int.h"
#include "base/task.h"

namespace hl {
namespace {

std::vector<std::string> words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

Result<uint32_t> number(const std::string& text) {
  auto value = parseUnsigned(text, 32);
  if (!value) return value.error();
  return static_cast<uint32_t>(*value);
}

// Packs "major.minor" into one number, major in the upper 16 bits: "1.2" gives 1 << 16 | 2 =
// 65538, and "3" without a dot counts as "3.0". "none" is a success that holds an empty optional,
// not an error.
Result<std::optional<uint32_t>> driverVersion(const std::string& text) {
  if (text == "none") return std::optional<uint32_t>();
  const size_t dot = text.find('.');
  auto major = number(text.substr(0, dot));
  auto minor = number(dot == std::string::npos ? "0" : text.substr(dot + 1));
  if (!major || !minor || *major > 0xFFFF || *minor > 0xFFFF) {
    return Error::text("bad driver version " + text);
  }
  return std::optional<uint32_t>(*major << 16 | *minor);
}

// "dword 1", "qword 5" or "string text".
Result<RegistryValue> registryValue(const std::string& type, const std::string& value) {
  if (type == "string") return RegistryValue{RegistryType::kString, 0, value};
  auto parsed = parseUnsigned(value, 64);
  if (!parsed) return parsed.error();
  if (type == "dword" && *parsed <= 0xFFFFFFFF) return RegistryValue{RegistryType::kDword, *parsed, {}};
  if (type == "qword") return RegistryValue{RegistryType::kQword, *parsed, {}};
  return Error::text("bad registry value " + type + " " + value);
}

Result<uint32_t> serviceStartType(const std::string& text) {
  static const std::pair<const char*, uint32_t> kTypes[] = {
      {"boot", service_start::kBoot},         {"system", service_start::kSystem},
      {"auto", service_start::kAuto},         {"demand", service_start::kDemand},
      {"disabled", service_start::kDisabled},
  };
  for (const auto& [name, type] : kTypes) {
    if (text == name) return type;
  }
  return Error::text("bad service start type " + text);
}

// "a.b.c.d": four numbers of 16 bits, most significant first.
Result<uint64_t> fileVersion(const std::string& text) {
  // Each round shifts the parts read so far up by 16 bits: "10.0.19041.1" becomes
  // 0x000A00004A610001. The last part runs to the end of the text, and "1.2" fails in the second
  // round, where no dot is left.
  uint64_t version = 0;
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = part < 3 ? text.find('.', start) : text.size();
    if (dot == std::string::npos) return Error::text("bad file version " + text);
    auto value = number(text.substr(start, dot - start));
    if (!value || *value > 0xFFFF) return Error::text("bad file version " + text);
    version = version << 16 | *value;
    start = dot + 1;
  }
  return version;
}

// One line at the end of a record file; the recorded calls come from many threads.
void appendLine(const std::string& path, const std::string& line) {
  // One mutex serves all paths, so two records sent to the same file cannot mix their lines. The
  // stream is opened and closed for each line, so nothing waits in a buffer once the call returns.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream(path, std::ios::binary | std::ios::app) << line << '\n';
}

// The rest of `line` from its word number `index` on, as written.
std::string wordsFrom(std::string_view line, const std::vector<std::string>& w, size_t index) {
  // Each search starts where the previous word ended, so a word that occurs twice is found in its
  // own place. From "service tun auto My  Tunnel" index 3 gives "My  Tunnel" with both inner
  // spaces; only trailing blanks go. `w` must come from words(line) and hold more than `index`
  // words.
  size_t at = 0;
  for (size_t i = 0; i < index; ++i) at = line.find(w[i], at) + w[i].size();
  at = line.find(w[index], at);
  return std::string(line.substr(at, line.find_last_not_of(" \t\r") + 1 - at));
}

Result<ProductType> productType(const std::string& text) {
  if (text == "workstation") return ProductType::kWorkstation;
  if (text == "server") return ProductType::kServer;
  if (text == "controller") return ProductType::kDomainController;
  return Error::text("bad product type " + text);
}

}  // namespace

SimMachine::SimMachine() { network.addDefaultEthernet(); }

SimMachine::~SimMachine() {
  // Both tasks use this object, so they are joined before any member goes. Requests stop first, as
  // they change the machine; the write at the end then catches whatever changed after the mirror's
  // last pass.
  requests_.request_stop();
  if (requests_.joinable()) requests_.join();
  mirror_.request_stop();
  if (mirror_.joinable()) mirror_.join();
  writeStateFile();
}

Result<std::unique_ptr<SimMachine>> SimMachine::fromScenarioFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return Error::text("cannot read scenario " + path);
  auto machine = std::make_unique<SimMachine>();
  int lineNumber = 0;
  for (std::string line; std::getline(file, line);) {
    ++lineNumber;
    // The first bad line ends the load and is named by its place, such as "path:7". The half-built
    // machine is destroyed on the way out, which still writes a state file if an earlier line
    // asked for one.
    if (Error error = machine->applyScenarioLine(line)) {
      return Error::wrap(path + ":" + std::to_string(lineNumber), error);
    }
  }
  return machine;
}

Error SimMachine::applyScenarioLine(std::string_view line) {
  const std::vector<std::string> w = words(line);
  if (w.empty() || w[0][0] == '#') return {};
  // Counts the verb too: need(3) asks for the verb and two arguments. An empty Error means
  // success, so `if (Error e = need(3))` is taken only for a line that is too short.
  const auto need = [&](size_t count) {
    return w.size() >= count ? Error() : Error::text("too few words in \"" + std::string(line) + "\"");
  };
  const std::string& verb = w[0];
  if (verb == "fail") {
    if (Error e = need(3)) return e;
    auto code = number(w[2]);
    auto nth = number(w.size() > 3 ? w[3] : "1");
    if (!code || !nth) return Error::text("bad fail line");
    faults().inject(w[1], static_cast<int>(*nth), *code);
  } else if (verb == "library") {
    if (Error e = need(3)) return e;
    SimLibrary& library = w[1] == "wintun" ? static_cast<SimLibrary&>(wintun) : wireguard;
    library.setPresent(w[2] != "missing");
  } else if (verb == "function") {
    if (Error e = need(2)) return e;
    SimLibrary& library =
        w[1].starts_with("Wintun") ? static_cast<SimLibrary&>(wintun) : wireguard;
    library.removeFunction(w[1]);
  } else if (verb == "driver-version") {
    if (Error e = need(3)) return e;
    auto version = driverVersion(w[2]);
    if (!version) return version.error();
    SimDriverCore& driver = w[1] == "wintun" ? static_cast<SimDriverCore&>(wintun) : wireguard;
    // The dereference takes the optional out of the Result, so "none" reaches the driver as an
    // empty version.
    driver.setDriverVersion(*version);
  } else if (verb == "token") {
    if (Error e = need(2)) return e;
    token.reportNoSize(w[1] == "no-size");
    token.truncateData(w[1] == "truncated");
  } else if (verb == "os") {
    if (Error e = need(5)) return e;
    auto major = number(w[1]), minor = number(w[2]), build = number(w[3]);
    auto product = productType(w[4]);
    if (!major || !minor || !build || !product) return Error::text("bad os line");
    os.info = OsVersionInfo{*major, *minor, *build, *product, os.info.productInfo};
  } else if (verb == "registry") {
    if (Error e = need(5)) return e;
    // The path is the rest of the line from the fifth word on, so a key path may contain spaces,
    // while the name and the value are single words.
    const size_t pathStart = line.find(w[4], line.find(w[3]) + w[3].size());
    auto value = registryValue(w[2], w[3]);
    if (!value) return value.error();
    registry.setValue(line.substr(pathStart), w[1], *value);
  } else if (verb == "resolve") {
    if (Error e = need(3)) return e;
    std::vector<ResolvedAddress> answers;
    for (size_t i = 2; i < w.size(); ++i) {
      auto address = IpAddress::parse(w[i], false);
      if (!address) return Error::text("bad address " + w[i]);
      answers.push_back({*address, 0});
    }
    names.setAnswer(w[1], answers);
  } else if (verb == "resolve-error") {
    if (Error e = need(3)) return e;
    auto code = number(w[2]);
    if (!code) return code.error();
    names.setFailure(w[1], *code);
  } else if (verb == "uptime") {
    if (Error e = need(2)) return e;
    auto seconds = number(w[1]);
    if (!seconds) return seconds.error();
    clock.setUptime(std::chrono::seconds(*seconds));
  } else if (verb == "internet") {
    if (Error e = need(2)) return e;
    names.setInternetConnected(w[1] == "on");
  } else if (verb == "file-owner") {
    if (Error e = need(3)) return e;
    security.setFileOwner(w[1], w[2] == "unreadable" ? std::nullopt : std::optional(w[2]));
  } else if (verb == "service") {
    if (Error e = need(4)) return e;
    auto startType = serviceStartType(w[2]);
    if (!startType) return startType.error();
    services.setService(w[1], ServiceConfig{*startType, wordsFrom(line, w, 3)});
  } else if (verb == "module") {
    if (Error e = need(2)) return e;
    // The version is optional, and a bad one returns before addModule, so the module is not added
    // either.
    if (w.size() > 2) {
      auto version = fileVersion(w[2]);
      if (!version) return version.error();
      // Where the version of a loaded module is read from.
      systemFiles.setFileVersion(R"(\\?\GLOBALROOT)" + w[1], *version);
    }
    systemFiles.addModule(w[1]);
  } else if (verb == "record") {
    if (Error e = need(3)) return e;
    // The path is captured by value: the recorder keeps this function long after `w` is gone.
    auto write = [path = w[2]](const std::string& text) { appendLine(path, text); };
    if (w[1] == "iphlpapi") {
      ipHelperRecord_ = std::make_unique<sim::IpHelperCallRecord>(network, write);
    } else if (w[1] == "fwpuclnt") {
      wfpRecord_ = std::make_unique<sim::WfpCallRecord>(wfp, write);
    } else {
      return Error::text("no record of " + w[1]);
    }
  } else if (verb == "uplink") {
    if (Error e = need(2)) return e;
    auto index = number(w[1]);
    if (!index || *index == 0) return Error::text("bad uplink index " + w[1]);
    if (Error e = replaceEthernet(*index, !(w.size() > 2 && w[2] == "ipv4-only"))) return e;
  } else if (verb == "requests") {
    if (Error e = need(2)) return e;
    if (!requests_.joinable()) {
      requests_ = startTask("sim requests", [this, path = w[1]](std::stop_token stop) {
        followRequests(stop, path);
      });
    }
  } else if (verb == "executable") {
    if (Error e = need(2)) return e;
    process.setExecutablePath(wordsFrom(line, w, 1));
  } else if (verb == "state-file") {
    if (Error e = need(2)) return e;
    {
      std::lock_guard lock(stateFileMutex_);
      stateFile_ = w[1];
    }
    if (!mirror_.joinable()) {
      mirror_ = startTask("sim state mirror", [this](std::stop_token stop) { mirrorState(stop); });
    }
  } else {
    return Error::text("unknown scenario line \"" + std::string(line) + "\"");
  }
  return {};
}

std::optional<uint64_t> SimMachine::ethernetLuid() {
  std::vector<AdapterAddresses> adapters;
  // The largest value there is, so that the buffer size sets no limit here. Asking `network`
  // directly keeps this lookup out of the iphlpapi record.
  uint32_t size = UINT32_MAX;
  if (network.getAdaptersAddresses(kAfUnspec, kGaaSkipUnicast, adapters, size) != 0) return {};
  for (const AdapterAddresses& adapter : adapters) {
    if (adapter.friendlyName == u"Ethernet") return adapter.luid;
  }
  return {};
}

Error SimMachine::replaceEthernet(uint32_t index, bool ipv6DefaultRoute) {
  if (std::optional<uint64_t> luid = ethernetLuid()) network.removeAdapter(*luid);
  network.addDefaultEthernet(index, ipv6DefaultRoute);
  return {};
}

void SimMachine::applyRequest(const std::string& line) {
  const std::vector<std::string> w = words(line);
  // Looked up afresh for each request, since the adapter is not remembered anywhere. Without an
  // Ethernet adapter every request is dropped, "advance" included; unknown verbs and bad numbers
  // are ignored just as silently.
  const std::optional<uint64_t> ethernet = ethernetLuid();
  if (w.size() < 2 || !ethernet) return;
  if (w[0] == "remove-default-route") {
    const bool v6 = w[1] == "ipv6";
    network.removeRoute(
        *ethernet, {v6 ? *IpAddress::parseV6("::", false) : *IpAddress::parseV4("0.0.0.0"), 0});
  } else if (w[0] == "link-mtu") {
    if (auto mtu = number(w[1])) network.setLinkMtu(*ethernet, *mtu);
    // The system tells of the change as a parameter change of the adapter's interface.
    if (auto row = network.ipInterface(*ethernet, kAfInet)) (void)network.setIpInterfaceEntry(*row);
  } else if (w[0] == "advance") {
    if (auto milliseconds = number(w[1])) clock.advance(std::chrono::milliseconds(*milliseconds));
  }
}

// Reads the requests file as it grows and applies each new line once.
void SimMachine::followRequests(std::stop_token stop, const std::string& path) {
  // Counts the lines already applied. Each pass reads the file from its start: with 2 applied and
  // 3 complete lines found, only the third is run. This relies on the file only growing; lines
  // rewritten in place are not applied again.
  size_t applied = 0;
  while (!stop.stop_requested()) {
    std::vector<std::string> lines;
    std::ifstream file(path, std::ios::binary);
    for (std::string line; std::getline(file, line);) {
      if (!file.eof()) lines.push_back(line);  // a line still being written waits
    }
    for (; applied < lines.size(); ++applied) applyRequest(lines[applied]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

IpHelper& SimMachine::ipHelperPort() {
  // With a record, this and ipConfigPort return the same object, which puts their calls in one
  // sequence. A reference taken before the "record" line was applied still leads straight to the
  // network.
  return ipHelperRecord_ ? static_cast<IpHelper&>(*ipHelperRecord_) : network;
}

IpConfig& SimMachine::ipConfigPort() {
  return ipHelperRecord_ ? static_cast<IpConfig&>(*ipHelperRecord_) : network;
}

Wfp& SimMachine::wfpPort() {
  return wfpRecord_ ? static_cast<Wfp&>(*wfpRecord_) : wfp;
}

std::string SimMachine::text() const {
  // Gathered part by part, while other threads may be changing the machine, so the text is not one
  // snapshot. writeStateFile compares it with the last text written, so anything added here has to
  // come out the same while nothing changes; a time of day, for example, would cause a write on
  // every pass.
  std::string out = network.text() + wfp.text();
  for (const SimDriverAdapter& a : wintun.adapters()) {
    out += "wintun adapter \"" + a.name + "\" type " + a.tunnelType + " guid " +
           (a.guid ? guidText(*a.guid) : "none") + (a.sessionRunning ? " session" : "") + "\n";
  }
  for (const SimDriverAdapter& a : wireguard.adapters()) {
    out += "wireguard adapter \"" + a.name + "\" type " + a.tunnelType + " guid " +
           (a.guid ? guidText(*a.guid) : "none") +
           (a.state == WireGuardAdapterState::kUp ? " up" : " down") +
           (a.logging ? " logging" : "") + " configuration " +
           std::to_string(a.configuration.size()) + " bytes\n";
  }
  for (const auto& [family, binding] : udp.bindings()) {
    out += std::string("socket ") + (family == IpFamily::kV4 ? "v4" : "v6") + " bound to " +
           std::to_string(binding.interfaceIndex) + (binding.blackhole ? " blackhole" : "") + "\n";
  }
  out += "privileges";
  for (const SimToken::Privilege& p : token.privileges()) out += " " + p.name;
  return out + "\n";
}

void SimMachine::writeStateFile() {
  std::lock_guard lock(stateFileMutex_);
  if (stateFile_.empty()) return;
  const std::string now = text();
  if (now == written_) return;
  // Written aside and renamed, so that a reader never sees half a state.
  const std::string temporary = stateFile_ + ".tmp";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is renamed.
  std::ofstream(temporary) << now;
  std::rename(temporary.c_str(), stateFile_.c_str());
  written_ = now;
}

void SimMachine::mirrorState(std::stop_token stop) {
  // Real time on purpose: the file is for people and tests outside the process.
  RealClock wall;
  // Writes before the first wait, so the state appears without delay. A state that comes and goes
  // within the 20 ms between two passes is not seen.
  do {
    writeStateFile();
  } while (wall.sleepFor(std::chrono::milliseconds(20), stop));
}

}  // namespace hl
