#include "platform/windows/windows_wfp.h"

// Winsock first, then windows.h, then the WFP header, which needs both.
#include <winsock2.h>

#include <windows.h>

#include <fwpmu.h>

#include <cstring>
#include <vector>

namespace hl {
namespace {

constexpr char kLibraryFileName[] = "fwpuclnt.dll";

// Wine writes this mark right after the DOS header of the libraries it implements itself.
constexpr char kWineBuiltinMark[] = "Wine builtin DLL";

// MinGW's headers lack the layer and condition keys; these are Microsoft's documented values.
constexpr GUID kLayerAleAuthConnectV4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerAleAuthRecvAcceptV4 = {
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerAleAuthConnectV6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerAleAuthRecvAcceptV6 = {
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kConditionAleAppId = {
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};

bool isWineBuiltin(HMODULE module) {
  const auto* image = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  constexpr LONG kMarkEnd = sizeof(IMAGE_DOS_HEADER) + sizeof kWineBuiltinMark - 1;
  return dos->e_magic == IMAGE_DOS_SIGNATURE && dos->e_lfanew >= kMarkEnd &&
         std::memcmp(image + sizeof(IMAGE_DOS_HEADER), kWineBuiltinMark,
                     sizeof kWineBuiltinMark - 1) == 0;
}

// WFP's records are read by their declared layout, padding included (MinGW declares a sublayer's
// 32-bit flags as 16 bits), so every record starts from zero bytes.
template <class Record>
Record zeroed() {
  Record record;
  std::memset(&record, 0, sizeof record);
  return record;
}

GUID toGuid(const Guid& guid) {
  GUID out;
  std::memcpy(&out, guid.bytes.data(), sizeof out);
  return out;
}

GUID layerGuid(WfpLayer layer) {
  switch (layer) {
    case WfpLayer::kAleAuthConnectV4:
      return kLayerAleAuthConnectV4;
    case WfpLayer::kAleAuthRecvAcceptV4:
      return kLayerAleAuthRecvAcceptV4;
    case WfpLayer::kAleAuthConnectV6:
      return kLayerAleAuthConnectV6;
    case WfpLayer::kAleAuthRecvAcceptV6:
      return kLayerAleAuthRecvAcceptV6;
  }
  return GUID{};
}

GUID conditionGuid(WfpConditionField field) {
  switch (field) {
    case WfpConditionField::kAleAppId:
      return kConditionAleAppId;
  }
  return GUID{};
}

// WFP takes texts as NUL-terminated UTF-16 it does not change, through non-const pointers.
wchar_t* wide(const std::u16string& text) {
  return reinterpret_cast<wchar_t*>(const_cast<char16_t*>(text.c_str()));
}

FWPM_DISPLAY_DATA0 displayData(const WfpDisplayData& data) {
  FWPM_DISPLAY_DATA0 out = zeroed<FWPM_DISPLAY_DATA0>();
  out.name = wide(data.name);
  out.description = wide(data.description);
  return out;
}

FWP_BYTE_BLOB byteBlob(const std::vector<uint8_t>& bytes) {
  FWP_BYTE_BLOB out = zeroed<FWP_BYTE_BLOB>();
  out.size = static_cast<UINT32>(bytes.size());
  out.data = bytes.empty() ? nullptr : const_cast<UINT8*>(bytes.data());
  return out;
}

HANDLE engineHandle(WfpEngineHandle engine) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(engine));
}

Error systemResult(DWORD status) {
  return status == ERROR_SUCCESS ? Error() : Error::system(status);
}

// A filter record and the storage its pointers lead to, kept together for the call.
class FilterRecord {
 public:
  explicit FilterRecord(const WfpFilter& filter) : source_(filter) {
    providerKey_ = filter.providerKey ? toGuid(*filter.providerKey) : GUID{};
    blobs_.reserve(filter.filterCondition.size());
    for (const WfpFilterCondition& condition : filter.filterCondition) {
      conditions_.push_back(conditionRecord(condition));
    }
  }
  FilterRecord(const FilterRecord&) = delete;
  FilterRecord& operator=(const FilterRecord&) = delete;

  FWPM_FILTER0 record() {
    FWPM_FILTER0 out = zeroed<FWPM_FILTER0>();
    out.filterKey = toGuid(source_.filterKey);
    out.displayData = displayData(source_.displayData);
    out.flags = source_.flags;
    out.providerKey = source_.providerKey ? &providerKey_ : nullptr;
    out.layerKey = layerGuid(source_.layerKey);
    out.subLayerKey = toGuid(source_.subLayerKey);
    out.weight.type = static_cast<FWP_DATA_TYPE>(source_.weight.type);
    if (source_.weight.type == WfpDataType::kUint8) out.weight.uint8 = source_.weight.uint8;
    out.numFilterConditions = static_cast<UINT32>(conditions_.size());
    out.filterCondition = conditions_.empty() ? nullptr : conditions_.data();
    out.action.type = static_cast<FWP_ACTION_TYPE>(source_.action);
    return out;
  }

 private:
  FWPM_FILTER_CONDITION0 conditionRecord(const WfpFilterCondition& condition) {
    FWPM_FILTER_CONDITION0 out = zeroed<FWPM_FILTER_CONDITION0>();
    out.fieldKey = conditionGuid(condition.fieldKey);
    out.matchType = static_cast<FWP_MATCH_TYPE>(condition.matchType);
    out.conditionValue.type = static_cast<FWP_DATA_TYPE>(condition.conditionValue.type);
    if (condition.conditionValue.type == WfpDataType::kByteBlob) {
      blobs_.push_back(byteBlob(condition.conditionValue.byteBlob));  // reserved: never moves
      out.conditionValue.byteBlob = &blobs_.back();
    }
    return out;
  }

  const WfpFilter& source_;
  GUID providerKey_;
  std::vector<FWP_BYTE_BLOB> blobs_;
  std::vector<FWPM_FILTER_CONDITION0> conditions_;
};

}  // namespace

Error WindowsWfp::Exports::loadLibrary() {
  Result<DynamicLibrary> library = DynamicLibrary::loadFromSystemFolder(kLibraryFileName);
  if (!library) return library.error();
  // The library is loaded, so it is found by name; the lookup takes no reference of its own.
  const HMODULE module = GetModuleHandleW(L"fwpuclnt.dll");
  if (module == nullptr) return Error::system(GetLastError());
  if (isWineBuiltin(module)) {
    return Error::text("the system's fwpuclnt.dll is Wine's own, whose WFP calls end the process");
  }
  library_ = std::move(*library);
  return {};
}

Error WindowsWfp::Exports::getProcAddress(std::string_view function) {
  Result<void*> address = library_->find(std::string(function));
  if (!address) return address.error();
  std::lock_guard lock(mutex_);
  addresses_.emplace(function, *address);
  return {};
}

void* WindowsWfp::Exports::address(std::string_view function) const {
  std::lock_guard lock(mutex_);
  auto found = addresses_.find(function);
  return found == addresses_.end() ? nullptr : found->second;
}

WindowsWfp::WindowsWfp() : library_(exports_, kLibraryFileName) {}

WindowsWfp::~WindowsWfp() = default;

template <class Function>
Result<Function> WindowsWfp::bind(std::string_view name) {
  if (Error err = library_.require(name)) return err;
  return reinterpret_cast<Function>(exports_.address(name));
}

Result<WfpEngineHandle> WindowsWfp::engineOpen(uint32_t authnService, const WfpSession& session) {
  auto open = bind<decltype(&FwpmEngineOpen0)>("FwpmEngineOpen0");
  if (!open) return open.error();
  FWPM_SESSION0 record = zeroed<FWPM_SESSION0>();
  record.sessionKey = toGuid(session.sessionKey);
  record.displayData = displayData(session.displayData);
  record.flags = session.flags;
  record.txnWaitTimeoutInMSec = session.txnWaitTimeoutInMSec;
  HANDLE engine = nullptr;
  if (Error err = systemResult((*open)(nullptr, authnService, nullptr, &record, &engine))) {
    return err;
  }
  // A success without a handle leaves nothing that could be closed or used.
  if (engine == nullptr) return Error::system(win::kInvalidHandle);
  return static_cast<WfpEngineHandle>(reinterpret_cast<uintptr_t>(engine));
}

Error WindowsWfp::engineClose(WfpEngineHandle engine) {
  auto close = bind<decltype(&FwpmEngineClose0)>("FwpmEngineClose0");
  if (!close) return close.error();
  return systemResult((*close)(engineHandle(engine)));
}

Error WindowsWfp::providerAdd(WfpEngineHandle engine, const WfpProvider& provider) {
  auto add = bind<decltype(&FwpmProviderAdd0)>("FwpmProviderAdd0");
  if (!add) return add.error();
  FWPM_PROVIDER0 record = zeroed<FWPM_PROVIDER0>();
  record.providerKey = toGuid(provider.providerKey);
  record.displayData = displayData(provider.displayData);
  record.flags = provider.flags;
  record.providerData = byteBlob(provider.providerData);
  record.serviceName = provider.serviceName ? wide(*provider.serviceName) : nullptr;
  return systemResult((*add)(engineHandle(engine), &record, nullptr));
}

Error WindowsWfp::subLayerAdd(WfpEngineHandle engine, const WfpSublayer& sublayer) {
  auto add = bind<decltype(&FwpmSubLayerAdd0)>("FwpmSubLayerAdd0");
  if (!add) return add.error();
  GUID providerKey = sublayer.providerKey ? toGuid(*sublayer.providerKey) : GUID{};
  FWPM_SUBLAYER0 record = zeroed<FWPM_SUBLAYER0>();
  record.subLayerKey = toGuid(sublayer.subLayerKey);
  record.displayData = displayData(sublayer.displayData);
  record.flags = static_cast<decltype(record.flags)>(sublayer.flags);
  record.providerKey = sublayer.providerKey ? &providerKey : nullptr;
  record.providerData = byteBlob(sublayer.providerData);
  record.weight = sublayer.weight;
  return systemResult((*add)(engineHandle(engine), &record, nullptr));
}

Result<uint64_t> WindowsWfp::filterAdd(WfpEngineHandle engine, const WfpFilter& filter) {
  auto add = bind<decltype(&FwpmFilterAdd0)>("FwpmFilterAdd0");
  if (!add) return add.error();
  FilterRecord storage(filter);
  const FWPM_FILTER0 record = storage.record();
  UINT64 id = 0;
  if (Error err = systemResult((*add)(engineHandle(engine), &record, nullptr, &id))) return err;
  return id;
}

Result<WfpByteBlob> WindowsWfp::getAppIdFromFileName(std::u16string_view fileName) {
  // WFP reads the name up to its first NUL: a longer name would name another file.
  if (fileName.find(u'\0') != std::u16string_view::npos) {
    return Error::system(win::kInvalidParameter);
  }
  auto appId = bind<decltype(&FwpmGetAppIdFromFileName0)>("FwpmGetAppIdFromFileName0");
  if (!appId) return appId.error();
  const std::u16string name(fileName);
  FWP_BYTE_BLOB* blob = nullptr;
  if (Error err = systemResult((*appId)(wide(name), &blob))) return err;
  if (blob == nullptr) return Error::system(win::kInvalidData);
  WfpByteBlob out{reinterpret_cast<uintptr_t>(blob), {}};
  if (blob->size != 0 && blob->data == nullptr) {
    freeMemory(out.memory);
    return Error::system(win::kInvalidData);
  }
  out.data.assign(blob->data, blob->data + blob->size);
  return out;
}

void WindowsWfp::freeMemory(uint64_t memory) {
  if (memory == 0) return;
  // Memory to free came from the library, so the function can be bound.
  auto release = bind<decltype(&FwpmFreeMemory0)>("FwpmFreeMemory0");
  if (!release) return;
  void* pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(memory));
  (*release)(&pointer);
}

Error WindowsWfp::transactionBegin(WfpEngineHandle engine, uint32_t flags) {
  auto begin = bind<decltype(&FwpmTransactionBegin0)>("FwpmTransactionBegin0");
  if (!begin) return begin.error();
  return systemResult((*begin)(engineHandle(engine), flags));
}

Error WindowsWfp::transactionCommit(WfpEngineHandle engine) {
  auto commit = bind<decltype(&FwpmTransactionCommit0)>("FwpmTransactionCommit0");
  if (!commit) return commit.error();
  return systemResult((*commit)(engineHandle(engine)));
}

Error WindowsWfp::transactionAbort(WfpEngineHandle engine) {
  auto abortTransaction = bind<decltype(&FwpmTransactionAbort0)>("FwpmTransactionAbort0");
  if (!abortTransaction) return abortTransaction.error();
  return systemResult((*abortTransaction)(engineHandle(engine)));
}

}  // namespace hl
