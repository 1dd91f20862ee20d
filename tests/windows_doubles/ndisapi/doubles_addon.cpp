// wardhook_doubles.node: a test-only Node.js module that lets JavaScript drive the ndisapi.dll
// double beside node.exe and the iphlpapi.dll double in the prefix's system folder, while the
// shipped wardhook.node runs on them. Never shipped.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
// clang-format on

#define NAPI_VERSION 8
#include <node_api.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/windows_doubles/iphlpapi/double_owners.h"
#include "tests/windows_doubles/ndisapi/ndisapi_double_api.h"

namespace {

namespace nd = ndisapi_double;

// The uplink: the double's first adapter, which link() names after the IP Helper adapter.
constexpr int32_t kUplink = 0;

HMODULE ndisDouble() {
  static HMODULE module =
      LoadLibraryExW(L"ndisapi.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  return module;
}

template <class Function>
Function ndis(const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(ndisDouble(), name)));
}

template <class Function>
Function iphlp(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"iphlpapi.dll"), name)));
}

void fail(napi_env env, const char* usage) {
  napi_throw_type_error(env, nullptr, usage);
}

std::vector<napi_value> args(napi_env env, napi_callback_info info, size_t count) {
  std::vector<napi_value> out(count);
  size_t argc = count;
  if (napi_get_cb_info(env, info, &argc, out.data(), nullptr, nullptr) != napi_ok ||
      argc != count) {
    return {};
  }
  return out;
}

std::optional<std::string> text(napi_env env, napi_value value) {
  char buffer[512];
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &length) != napi_ok) {
    return std::nullopt;
  }
  return std::string(buffer, length);
}

napi_value number(napi_env env, double n) {
  napi_value out;
  napi_create_double(env, n, &out);
  return out;
}

// link(): names the uplink after the first adapter IP Helper lists, so the detection finds it.
napi_value link(napi_env env, napi_callback_info) {
  auto get = iphlp<ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG)>(
      "GetAdaptersAddresses");
  auto set = ndis<nd::SetAdapterFn>("NdisDoubleSetAdapter");
  if (!get || !set) {
    fail(env, "link(): the doubles are not loaded");
    return nullptr;
  }
  std::vector<uint64_t> buffer(2048);
  ULONG size = static_cast<ULONG>(buffer.size() * 8);
  auto* first = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
  if (get(AF_UNSPEC, 0x0F, nullptr, first, &size) != NO_ERROR || first == nullptr) {
    fail(env, "link(): no adapter");
    return nullptr;
  }
  const std::string name = std::string("\\DEVICE\\") + first->AdapterName;
  const uint8_t mac[6] = {0x02, 0x00, 0x5E, 0x00, 0x53, 0x10};
  set(kUplink, name.c_str(), mac);
  return nullptr;
}

// send(outgoing, frame): the frame leaves the stack (or arrives from the wire) on the uplink;
// once user mode is done, the ends it reached: "network", "stack", "table-drop" (none: dropped
// by a verdict), each with the frame's bytes as hex after a blank.
napi_value send(napi_env env, napi_callback_info info) {
  auto a = args(env, info, 2);
  bool outgoing = false;
  bool isBuffer = false;
  void* data = nullptr;
  size_t length = 0;
  if (a.empty() || napi_get_value_bool(env, a[0], &outgoing) != napi_ok ||
      napi_is_buffer(env, a[1], &isBuffer) != napi_ok || !isBuffer ||
      napi_get_buffer_info(env, a[1], &data, &length) != napi_ok) {
    fail(env, "send(outgoing, frame)");
    return nullptr;
  }
  ndis<nd::InjectFn>("NdisDoubleInject")(kUplink, outgoing, static_cast<uint8_t*>(data),
                                         static_cast<uint32_t>(length));
  auto idle = ndis<nd::IdleFn>("NdisDoubleIdle");
  for (int i = 0; i < 1000 && !idle(kUplink); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  napi_value ends;
  napi_create_array(env, &ends);
  uint32_t count = 0;
  const char* names[] = {"network", "stack", "table-drop"};
  std::vector<uint8_t> frame(2048);
  auto take = ndis<nd::TakeFn>("NdisDoubleTake");
  for (int32_t end : {nd::kNetwork, nd::kStack, nd::kDropped}) {
    while (uint32_t n = take(kUplink, end, frame.data(), static_cast<uint32_t>(frame.size()))) {
      std::string line = names[end];
      line += ' ';
      for (uint32_t i = 0; i < n && i < frame.size(); ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", frame[i]);
        line += hex;
      }
      napi_value item;
      napi_create_string_utf8(env, line.c_str(), line.size(), &item);
      napi_set_element(env, ends, count++, item);
    }
  }
  return ends;
}

// mode(): the uplink's filtering mode flags.
napi_value mode(napi_env env, napi_callback_info) {
  return number(env, ndis<nd::ModeFn>("NdisDoubleMode")(kUplink));
}

// setLoaded(loaded): whether the driver's device opens.
napi_value set_loaded(napi_env env, napi_callback_info info) {
  auto a = args(env, info, 1);
  bool loaded = false;
  if (a.empty() || napi_get_value_bool(env, a[0], &loaded) != napi_ok) {
    fail(env, "setLoaded(loaded)");
    return nullptr;
  }
  ndis<nd::SetLoadedFn>("NdisDoubleSetLoaded")(loaded);
  return nullptr;
}

// addTcpOwner(pid, modulePath, local, localPort, remote, remotePort).
napi_value add_tcp_owner(napi_env env, napi_callback_info info) {
  auto a = args(env, info, 6);
  uint32_t pid = 0, localPort = 0, remotePort = 0;
  std::u16string path(260, u'\0');
  size_t pathLength = 0;
  auto local = a.empty() ? std::nullopt : text(env, a[2]);
  auto remote = a.empty() ? std::nullopt : text(env, a[4]);
  if (a.empty() || napi_get_value_uint32(env, a[0], &pid) != napi_ok ||
      napi_get_value_string_utf16(env, a[1], path.data(), path.size(), &pathLength) != napi_ok ||
      napi_get_value_uint32(env, a[3], &localPort) != napi_ok ||
      napi_get_value_uint32(env, a[5], &remotePort) != napi_ok || !local || !remote) {
    fail(env, "addTcpOwner(pid, modulePath, local, localPort, remote, remotePort)");
    return nullptr;
  }
  path.resize(pathLength);
  iphlp<IphlpDoubleAddTcpOwnerFn>("IphlpDoubleAddTcpOwner")(
      pid, reinterpret_cast<const wchar_t*>(path.c_str()), local->c_str(),
      static_cast<USHORT>(localPort), remote->c_str(), static_cast<USHORT>(remotePort));
  return nullptr;
}

// threads(): how many threads this process has now.
napi_value threads(napi_env env, napi_callback_info) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  uint32_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    count += entry.th32OwnerProcessID == GetCurrentProcessId();
  }
  CloseHandle(snapshot);
  return number(env, count);
}

napi_value init(napi_env env, napi_value exports) {
  const napi_property_descriptor properties[] = {
      {"link", nullptr, link, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"send", nullptr, send, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"mode", nullptr, mode, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"setLoaded", nullptr, set_loaded, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"addTcpOwner", nullptr, add_tcp_owner, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"threads", nullptr, threads, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, std::size(properties), properties);
  return exports;
}

}  // namespace

NAPI_MODULE(wardhook_doubles, init)
