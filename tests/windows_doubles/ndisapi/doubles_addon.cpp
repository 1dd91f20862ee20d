// wardhook_doubles.node: a test-only Node.js module that lets JavaScript drive the ndisapi.dll
// double beside node.exe and the iphlpapi.dll double in the prefix's system folder, while the
// shipped wardhook.node runs on them. Never shipped.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#define NAPI_VERSION 8
#include <node_api.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/windows_doubles/iphlpapi/double_node_host.h"
#include "tests/windows_doubles/ndisapi/ndisapi_double_api.h"
#include "tests/windows_doubles/process_census.h"

namespace {

namespace nd = ndisapi_double;

// The double's two adapters: the uplink, and the VPN adapter once there is one.
constexpr int32_t kAdapters = 2;
const char* const kAdapterNames[kAdapters] = {"uplink", "vpn"};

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

// Names the double's adapters after the adapters IP Helper lists, in its order, so that the
// detection finds them.
bool link_adapters() {
  auto get = iphlp<ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG)>(
      "GetAdaptersAddresses");
  auto set = ndis<nd::SetAdapterFn>("NdisDoubleSetAdapter");
  if (!get || !set) return false;
  std::vector<uint64_t> buffer(4096);
  ULONG size = static_cast<ULONG>(buffer.size() * 8);
  auto* list = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
  if (get(AF_UNSPEC, 0x0F, nullptr, list, &size) != NO_ERROR) return false;
  int32_t index = 0;
  for (auto* a = list; a != nullptr && index < kAdapters; a = a->Next, ++index) {
    const std::string name = std::string("\\DEVICE\\") + a->AdapterName;
    const uint8_t mac[6] = {0x02, 0x00, 0x5E, 0x00, 0x53, static_cast<uint8_t>(0x10 + index)};
    set(index, name.c_str(), mac);
  }
  return index > 0;
}

// link(): the double's adapters named after IP Helper's.
napi_value link(napi_env env, napi_callback_info) {
  if (!link_adapters()) fail(env, "link(): the doubles are not loaded, or list no adapter");
  return nullptr;
}

// addVpn(): IP Helper's VPN adapter, linked to the double's second adapter, and a route change.
napi_value add_vpn(napi_env env, napi_callback_info) {
  auto add = iphlp<IphlpDoubleAddVpnFn>("IphlpDoubleAddVpn");
  auto raise = iphlp<void(WINAPI*)(const MIB_IPFORWARD_ROW2*, int)>("IphlpDoubleRaiseRoute");
  if (!add || !raise) {
    fail(env, "addVpn(): the doubles are not loaded");
    return nullptr;
  }
  add();
  link_adapters();
  raise(nullptr, MibAddInstance);
  return nullptr;
}

std::optional<int32_t> adapter_index(napi_env env, napi_value value) {
  int32_t index = -1;
  if (napi_get_value_int32(env, value, &index) != napi_ok || index < 0 || index >= kAdapters) {
    return std::nullopt;
  }
  return index;
}

// send(adapter, outgoing, frame): the frame leaves the adapter's stack (or arrives from its wire);
// once user mode is done with both adapters, the ends it reached, each as
// "<adapter>:<end> <bytes as hex>" with <adapter> "uplink" or "vpn" and <end> "network", "stack"
// or "table-drop"; none when a verdict dropped it.
napi_value send(napi_env env, napi_callback_info info) {
  auto a = args(env, info, 3);
  std::optional<int32_t> index = a.empty() ? std::nullopt : adapter_index(env, a[0]);
  bool outgoing = false;
  bool isBuffer = false;
  void* data = nullptr;
  size_t length = 0;
  if (!index || napi_get_value_bool(env, a[1], &outgoing) != napi_ok ||
      napi_is_buffer(env, a[2], &isBuffer) != napi_ok || !isBuffer ||
      napi_get_buffer_info(env, a[2], &data, &length) != napi_ok) {
    fail(env, "send(adapter, outgoing, frame)");
    return nullptr;
  }
  ndis<nd::InjectFn>("NdisDoubleInject")(*index, outgoing, static_cast<uint8_t*>(data),
                                         static_cast<uint32_t>(length));
  auto idle = ndis<nd::IdleFn>("NdisDoubleIdle");
  for (int i = 0; i < 1000 && !(idle(0) && idle(1)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  napi_value ends;
  napi_create_array(env, &ends);
  uint32_t count = 0;
  const char* endNames[] = {"network", "stack", "table-drop"};
  std::vector<uint8_t> frame(2048);
  auto take = ndis<nd::TakeFn>("NdisDoubleTake");
  for (int32_t adapter = 0; adapter < kAdapters; ++adapter) {
    for (int32_t end : {nd::kNetwork, nd::kStack, nd::kDropped}) {
      while (uint32_t n = take(adapter, end, frame.data(), static_cast<uint32_t>(frame.size()))) {
        std::string line = std::string(kAdapterNames[adapter]) + ":" + endNames[end] + " ";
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
  }
  return ends;
}

// A thread that keeps putting one frame on the uplink, as its stack would send it.
struct Flood {
  std::vector<uint8_t> frame;
  std::atomic<uint32_t> sent{0};
  std::jthread thread;
};
std::unique_ptr<Flood> flooding;  // used on the JavaScript thread

// flood(frame): from now on the uplink's stack sends `frame` every 200 microseconds.
napi_value flood(napi_env env, napi_callback_info info) {
  auto a = args(env, info, 1);
  bool isBuffer = false;
  void* data = nullptr;
  size_t length = 0;
  if (flooding || a.empty() || napi_is_buffer(env, a[0], &isBuffer) != napi_ok || !isBuffer ||
      napi_get_buffer_info(env, a[0], &data, &length) != napi_ok) {
    fail(env, "flood(frame), once until floodStop()");
    return nullptr;
  }
  flooding = std::make_unique<Flood>();
  flooding->frame.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
  Flood* f = flooding.get();
  f->thread =
      std::jthread([f, inject = ndis<nd::InjectFn>("NdisDoubleInject")](std::stop_token stop) {
        while (!stop.stop_requested()) {
          inject(0, 1, f->frame.data(), static_cast<uint32_t>(f->frame.size()));
          f->sent.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
  return nullptr;
}

// floodStop(): ends the flood; how many frames it sent.
napi_value flood_stop(napi_env env, napi_callback_info) {
  if (!flooding) return number(env, 0);
  flooding->thread.request_stop();
  flooding->thread.join();
  const uint32_t sent = flooding->sent.load();
  flooding.reset();
  return number(env, sent);
}

// mode(adapter): the adapter's filtering mode flags.
napi_value mode(napi_env env, napi_callback_info info) {
  auto a = args(env, info, 1);
  std::optional<int32_t> index = a.empty() ? std::nullopt : adapter_index(env, a[0]);
  if (!index) {
    fail(env, "mode(adapter)");
    return nullptr;
  }
  return number(env, ndis<nd::ModeFn>("NdisDoubleMode")(*index));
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
  return number(env, static_cast<double>(process_census::threadCount()));
}

napi_value init(napi_env env, napi_value exports) {
  const napi_property_descriptor properties[] = {
      {"link", nullptr, link, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"addVpn", nullptr, add_vpn, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"send", nullptr, send, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"mode", nullptr, mode, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"flood", nullptr, flood, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"floodStop", nullptr, flood_stop, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"setLoaded", nullptr, set_loaded, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"addTcpOwner", nullptr, add_tcp_owner, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"threads", nullptr, threads, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, std::size(properties), properties);
  return exports;
}

}  // namespace

NAPI_MODULE(wardhook_doubles, init)
