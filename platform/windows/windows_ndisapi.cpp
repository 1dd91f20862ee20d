#include "platform/windows/windows_ndisapi.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/ndisapi_abi.h"
#include "platform/windows/ndis_filter_table.h"
#include "platform/windows/unique_handle.h"

namespace hl {

struct NdisCalls {
  ndisapi::OpenFilterDriverFn open;
  ndisapi::CloseFilterDriverFn close;
  ndisapi::IsDriverLoadedFn isLoaded;
  ndisapi::GetDriverVersionFn version;
  ndisapi::GetTcpipBoundAdaptersInfoFn adapters;
  ndisapi::ConvertWindows2000AdapterNameFn friendlyName;
  ndisapi::IsNdiswanFn isNdiswanIp;
  ndisapi::IsNdiswanFn isNdiswanIpv6;
  ndisapi::GetRasLinksFn rasLinks;
  ndisapi::SetAdapterModeFn setMode;
  ndisapi::FlushAdapterPacketQueueFn flush;
  ndisapi::GetAdapterPacketQueueSizeFn queueSize;
  ndisapi::SetPacketEventFn setPacketEvent;
  ndisapi::SetAdapterListChangeEventFn setListEvent;
  ndisapi::PacketsFn readPackets;
  ndisapi::PacketsFn sendToAdapter;
  ndisapi::PacketsFn sendToMstcp;
  ndisapi::SetPacketFilterTableFn setTable;
};

namespace {

// Requests carry at most this many packets; longer lists go in several.
constexpr size_t kPacketsPerRequest = 512;

Result<NdisCalls> bindCalls(DriverLibrary& library) {
  NdisCalls calls{};
  ExportFinder find(library);
  find(calls.open, "OpenFilterDriver");
  find(calls.close, "CloseFilterDriver");
  find(calls.isLoaded, "IsDriverLoaded");
  find(calls.version, "GetDriverVersion");
  find(calls.adapters, "GetTcpipBoundAdaptersInfo");
  find(calls.friendlyName, "ConvertWindows2000AdapterName");
  find(calls.isNdiswanIp, "IsNdiswanIp");
  find(calls.isNdiswanIpv6, "IsNdiswanIpv6");
  find(calls.rasLinks, "GetRasLinks");
  find(calls.setMode, "SetAdapterMode");
  find(calls.flush, "FlushAdapterPacketQueue");
  find(calls.queueSize, "GetAdapterPacketQueueSize");
  find(calls.setPacketEvent, "SetPacketEvent");
  find(calls.setListEvent, "SetAdapterListChangeEvent");
  find(calls.readPackets, "ReadPackets");
  find(calls.sendToAdapter, "SendPacketsToAdapter");
  find(calls.sendToMstcp, "SendPacketsToMstcp");
  find(calls.setTable, "SetPacketFilterTable");
  if (find.error()) return find.error();
  return calls;
}

ndisapi::Handle adapterOf(uint64_t handle) {
  return reinterpret_cast<ndisapi::Handle>(static_cast<uintptr_t>(handle));
}

UniqueHandle newEvent(bool manualReset) {
  return UniqueHandle(CreateEventW(nullptr, manualReset, FALSE, nullptr));
}

// A NUL-terminated text in a fixed field, or none when the field holds no terminator.
std::optional<std::string> fieldText(const char* field, size_t size) {
  const char* end = std::find(field, field + size, '\0');
  if (end == field + size) return std::nullopt;
  return std::string(field, end);
}

// An ETH_M_REQUEST for up to kPacketsPerRequest packets, on the caller's stack.
struct PacketsRequest {
  PacketsRequest(uint64_t adapter, std::span<const IntermediateBuffer* const> packets) {
    const ndisapi::PacketsRequestHeader header{adapter, static_cast<uint32_t>(packets.size()), 0};
    std::memcpy(bytes, &header, sizeof header);
    std::memcpy(bytes + sizeof header, packets.data(), packets.size() * sizeof(void*));
  }
  uint32_t packetsSuccess() const {
    ndisapi::PacketsRequestHeader header;
    std::memcpy(&header, bytes, sizeof header);
    return header.packetsSuccess;
  }
  alignas(
      8) uint8_t bytes[sizeof(ndisapi::PacketsRequestHeader) + kPacketsPerRequest * sizeof(void*)];
};

class Driver final : public NdisDriver {
 public:
  Driver(const NdisCalls& calls, ndisapi::Handle handle) : calls_(calls), handle_(handle) {
    // Without the event the watcher never wakes; the route change that follows a removal still
    // runs a pass.
    if (listEvent_ && !calls_.setListEvent(handle_, listEvent_.get())) listEvent_.reset();
  }
  // The driver object goes first: it holds the events, which close after it.
  ~Driver() override { calls_.close(handle_); }

  uint32_t version() override { return calls_.version(handle_); }

  Result<std::vector<NdisAdapter>> tcpipBoundAdapters() override {
    auto list = std::make_unique<ndisapi::TcpAdapterList>();
    std::memset(list.get(), 0, sizeof *list);
    if (!calls_.adapters(handle_, list.get())) return Error::system(GetLastError());
    if (list->count > ndisapi::kAdapterListSize) return Error::system(win::kInvalidData);
    std::vector<NdisAdapter> adapters;
    for (uint32_t i = 0; i < list->count; ++i) {
      auto name = fieldText(list->names[i], ndisapi::kAdapterNameSize);
      if (!name) return Error::system(win::kInvalidData);
      NdisAdapter adapter;
      adapter.handle = list->handles[i];
      adapter.internalName = std::move(*name);
      std::memcpy(adapter.currentAddress.data(), list->macs[i], 6);
      adapters.push_back(std::move(adapter));
    }
    return adapters;
  }

  std::string friendlyName(const std::string& internalName) override {
    char name[ndisapi::kAdapterNameSize] = {};
    if (!calls_.friendlyName(internalName.c_str(), name, sizeof name)) return {};
    name[sizeof name - 1] = '\0';  // a name that filled the field is cut, not read past
    return name;
  }

  bool isNdiswanIp(const std::string& internalName) override {
    return calls_.isNdiswanIp(internalName.c_str());
  }
  bool isNdiswanIpv6(const std::string& internalName) override {
    return calls_.isNdiswanIpv6(internalName.c_str());
  }

  Result<std::vector<RasLink>> rasLinks(uint64_t adapter) override {
    auto links = std::make_unique<ndisapi::RasLinks>();  // half a megabyte: never on the stack
    std::memset(links.get(), 0, sizeof *links);
    if (!calls_.rasLinks(handle_, adapterOf(adapter), links.get())) {
      return Error::system(GetLastError());
    }
    if (links->count > kMaxRasLinks) return Error::system(win::kInvalidData);
    std::vector<RasLink> out;
    for (uint32_t i = 0; i < links->count; ++i) {
      const ndisapi::RasLinkInfo& info = links->links[i];
      RasLink link;
      std::memcpy(link.remoteAddress.data(), info.remoteAddress, 6);
      std::memcpy(link.localAddress.data(), info.localAddress, 6);
      link.protocolBuffer.assign(info.protocolBuffer, info.protocolBuffer + kRasLinkBufferLength);
      out.push_back(std::move(link));
    }
    return out;
  }

  bool setAdapterMode(uint64_t adapter, uint32_t flags) override {
    // An adapter whose packets are diverted must be able to wake its reader first.
    if (flags != 0 && !packetWaiter(adapter)) return false;
    ndisapi::AdapterMode mode{adapter, flags};
    return calls_.setMode(handle_, &mode);
  }

  bool flushAdapterPacketQueue(uint64_t adapter) override {
    return calls_.flush(handle_, adapterOf(adapter));
  }

  bool waitPackets(uint64_t adapter, std::stop_token stop) override {
    Waiter* waiter = packetWaiter(adapter);
    if (!waiter) return false;
    // While batches come full, the next read goes ahead without asking the driver again.
    if (waiter->lastReadFull) return !stop.stop_requested();
    ResetEvent(waiter->stop.get());
    std::stop_callback wake(stop, [waiter] { SetEvent(waiter->stop.get()); });
    const HANDLE events[] = {waiter->packets.get(), waiter->stop.get()};
    while (!stop.stop_requested()) {
      // Whether the driver signals every queued packet or only the first is unverified: the
      // queue is asked after the reset, so that no packet queued before it is slept over.
      ResetEvent(waiter->packets.get());
      uint32_t queued = 0;
      if (calls_.queueSize(handle_, adapterOf(adapter), &queued) && queued > 0) return true;
      const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (woken == WAIT_OBJECT_0) return true;
      if (woken == WAIT_FAILED) return false;
    }
    return false;
  }

  size_t readPackets(uint64_t adapter, std::span<IntermediateBuffer* const> into) override {
    const auto asked = into.first(std::min(into.size(), kPacketsPerRequest));
    PacketsRequest request(adapter, {asked.data(), asked.size()});
    const size_t read = readInto(request, asked.size());
    if (Waiter* waiter = packetWaiter(adapter)) {
      waiter->lastReadFull = read > 0 && read == asked.size();
    }
    return read;
  }

  void sendPacketsToAdapter(uint64_t adapter,
                            std::span<const IntermediateBuffer* const> packets) override {
    send(calls_.sendToAdapter, adapter, packets);
  }
  void sendPacketsToMstcp(uint64_t adapter,
                          std::span<const IntermediateBuffer* const> packets) override {
    send(calls_.sendToMstcp, adapter, packets);
  }

  bool setPacketFilterTable(std::span<const StaticFilter> rules) override {
    std::optional<std::vector<uint8_t>> table = ndis::filterTable(rules);
    return table && calls_.setTable(handle_, table->data());
  }

  bool waitAdapterListChange(std::stop_token stop) override {
    if (!listStop_) return false;
    ResetEvent(listStop_.get());
    std::stop_callback wake(stop, [this] { SetEvent(listStop_.get()); });
    if (stop.stop_requested()) return false;
    if (!listEvent_) {  // nothing to wait for but the stop
      WaitForSingleObject(listStop_.get(), INFINITE);
      return false;
    }
    const HANDLE events[] = {listEvent_.get(), listStop_.get()};
    return WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 &&
           !stop.stop_requested();
  }

 private:
  // The event the driver sets for an adapter's queue, and the one a stop request sets. One
  // reader waits on an adapter at a time.
  struct Waiter {
    UniqueHandle packets = newEvent(true);
    UniqueHandle stop = newEvent(true);
    bool lastReadFull = false;  // by the one reader: more are likely queued
  };

  // The packets a read request filled, of `asked`; none when the queue was empty, the adapter
  // went, or the driver's count is past the buffers handed over (which then says nothing about
  // which of them hold packets).
  size_t readInto(PacketsRequest& request, size_t asked) {
    if (!calls_.readPackets(handle_, request.bytes)) return 0;
    const uint32_t read = request.packetsSuccess();
    return read <= asked ? read : 0;
  }

  // The adapter's waiter, made and handed to the driver on first use; none when that fails.
  Waiter* packetWaiter(uint64_t adapter) {
    std::lock_guard lock(waitersMutex_);
    if (auto it = waiters_.find(adapter); it != waiters_.end()) return it->second.get();
    auto waiter = std::make_unique<Waiter>();
    if (!waiter->packets || !waiter->stop ||
        !calls_.setPacketEvent(handle_, adapterOf(adapter), waiter->packets.get())) {
      return nullptr;
    }
    return waiters_.emplace(adapter, std::move(waiter)).first->second.get();
  }

  void send(ndisapi::PacketsFn call, uint64_t adapter,
            std::span<const IntermediateBuffer* const> packets) {
    while (!packets.empty()) {
      const auto part = packets.first(std::min(packets.size(), kPacketsPerRequest));
      PacketsRequest request(adapter, part);
      (void)call(handle_, request.bytes);  // a packet the driver refuses is lost, as on a wire
      packets = packets.subspan(part.size());
    }
  }

  const NdisCalls calls_;
  const ndisapi::Handle handle_;
  UniqueHandle listEvent_ = newEvent(false);
  UniqueHandle listStop_ = newEvent(true);
  std::mutex waitersMutex_;  // guards waiters_
  std::map<uint64_t, std::unique_ptr<Waiter>> waiters_;
};

// OpenFilterDriver takes a TCHAR name, and which TCHAR is unverified: the kit's current build is
// Unicode, its older ones narrow. The narrow name goes first, padded so that a wide reading ends
// inside it (on a name no device has); then the wide one, which a narrow reading sees as "N".
Result<ndisapi::Handle> openDevice(const NdisCalls& calls) {
  static constexpr char kNarrow[] = "NDISRD\0";
  static constexpr wchar_t kWide[] = L"NDISRD";
  DWORD error = ERROR_FILE_NOT_FOUND;
  for (const void* name : {static_cast<const void*>(kNarrow), static_cast<const void*>(kWide)}) {
    SetLastError(ERROR_SUCCESS);
    ndisapi::Handle handle = calls.open(name);
    const DWORD opened = GetLastError();
    if (handle && calls.isLoaded(handle)) return handle;
    if (opened != ERROR_SUCCESS) error = opened;
    if (handle) calls.close(handle);
  }
  return Error::system(error);
}

}  // namespace

WindowsNdisApi::WindowsNdisApi() : library_("ndisapi.dll") {}
WindowsNdisApi::~WindowsNdisApi() = default;

Result<std::unique_ptr<NdisDriver>> WindowsNdisApi::openDriver() {
  if (Error error = library_.load()) return error;
  Result<NdisCalls> calls = bindCalls(library_);
  if (!calls) return calls.error();
  Result<ndisapi::Handle> handle = openDevice(*calls);
  if (!handle) return handle.error();
  return std::unique_ptr<NdisDriver>(std::make_unique<Driver>(*calls, *handle));
}

}  // namespace hl
