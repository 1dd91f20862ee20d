// The Windows Filtering Platform port: the management calls of fwpuclnt.dll that the firewall
// binds, with their records reduced to the fields the system fills. Texts are UTF-16 as WFP takes
// them; layers and condition fields are named by enums that a backend maps to WFP's GUIDs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/guid.h"

namespace hl {

// An open engine (FwpmEngineOpen0); 0 is never a valid handle.
using WfpEngineHandle = uint64_t;

inline constexpr uint32_t kRpcAuthnWinnt = 10;         // RPC_C_AUTHN_WINNT
inline constexpr uint32_t kWfpInfinite = 0xFFFFFFFF;   // INFINITE
inline constexpr uint32_t kWfpSessionFlagDynamic = 1;  // FWPM_SESSION_FLAG_DYNAMIC
// FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT
inline constexpr uint32_t kWfpFilterFlagClearActionRight = 8;

enum class WfpLayer : uint8_t {
  kAleAuthConnectV4,     // FWPM_LAYER_ALE_AUTH_CONNECT_V4
  kAleAuthRecvAcceptV4,  // FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4
  kAleAuthConnectV6,     // FWPM_LAYER_ALE_AUTH_CONNECT_V6
  kAleAuthRecvAcceptV6,  // FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6
};

enum class WfpConditionField : uint8_t {
  kAleAppId,  // FWPM_CONDITION_ALE_APP_ID
};

enum class WfpDataType : uint32_t {
  kEmpty = 0,      // FWP_EMPTY
  kUint8 = 1,      // FWP_UINT8
  kByteBlob = 12,  // FWP_BYTE_BLOB_TYPE
};

enum class WfpMatchType : uint32_t {
  kEqual = 0,  // FWP_MATCH_EQUAL
};

enum class WfpActionType : uint32_t {
  kPermit = 0x1002,  // FWP_ACTION_PERMIT
};

// FWPM_DISPLAY_DATA0; the backend passes each text NUL-terminated.
struct WfpDisplayData {
  std::u16string name;
  std::u16string description;
  friend bool operator==(const WfpDisplayData&, const WfpDisplayData&) = default;
};

// FWPM_SESSION0; processId, sid, username and kernelMode stay zero.
struct WfpSession {
  Guid sessionKey;  // zero: WFP assigns one
  WfpDisplayData displayData;
  uint32_t flags = 0;
  uint32_t txnWaitTimeoutInMSec = 0;
};

// FWPM_PROVIDER0.
struct WfpProvider {
  Guid providerKey;
  WfpDisplayData displayData;
  uint32_t flags = 0;
  std::vector<uint8_t> providerData;
  std::optional<std::u16string> serviceName;
};

// FWPM_SUBLAYER0.
struct WfpSublayer {
  Guid subLayerKey;
  WfpDisplayData displayData;
  uint32_t flags = 0;
  std::optional<Guid> providerKey;
  std::vector<uint8_t> providerData;
  uint16_t weight = 0;
};

// FWP_VALUE0 as a filter weight.
struct WfpWeight {
  WfpDataType type = WfpDataType::kEmpty;
  uint8_t uint8 = 0;
  friend bool operator==(const WfpWeight&, const WfpWeight&) = default;
};

// FWP_CONDITION_VALUE0.
struct WfpConditionValue {
  WfpDataType type = WfpDataType::kEmpty;
  std::vector<uint8_t> byteBlob;
  friend bool operator==(const WfpConditionValue&, const WfpConditionValue&) = default;
};

// FWPM_FILTER_CONDITION0.
struct WfpFilterCondition {
  WfpConditionField fieldKey = WfpConditionField::kAleAppId;
  WfpMatchType matchType = WfpMatchType::kEqual;
  WfpConditionValue conditionValue;
  friend bool operator==(const WfpFilterCondition&, const WfpFilterCondition&) = default;
};

// FWPM_FILTER0; numFilterConditions is filterCondition.size(), every field not listed is zero.
struct WfpFilter {
  Guid filterKey;  // zero: WFP assigns one
  WfpDisplayData displayData;
  uint32_t flags = 0;
  std::optional<Guid> providerKey;
  WfpLayer layerKey = WfpLayer::kAleAuthConnectV4;
  Guid subLayerKey;
  WfpWeight weight;
  std::vector<WfpFilterCondition> filterCondition;
  WfpActionType action = WfpActionType::kPermit;
};

// A byte blob that WFP allocated for the caller; `memory` goes back through freeMemory.
struct WfpByteBlob {
  uint64_t memory = 0;
  std::vector<uint8_t> data;
};

// Every call blocks briefly on the local engine and is thread-safe. Failures carry WFP's return
// code; objects are added without a security descriptor.
class Wfp {
 public:
  virtual ~Wfp() = default;

  // FwpmEngineOpen0 on the local machine without an authentication identity. The objects of a
  // dynamic session live until the handle is closed or the process ends.
  virtual Result<WfpEngineHandle> engineOpen(uint32_t authnService, const WfpSession& session) = 0;
  // FwpmEngineClose0; aborts an open transaction and removes a dynamic session's objects. The
  // handle is invalid afterwards.
  virtual Error engineClose(WfpEngineHandle engine) = 0;

  // FwpmProviderAdd0, FwpmSubLayerAdd0, FwpmFilterAdd0. Inside a transaction the object becomes
  // visible to other sessions on commit. A key already in use fails. filterAdd gives the runtime
  // identifier of the filter.
  virtual Error providerAdd(WfpEngineHandle engine, const WfpProvider& provider) = 0;
  virtual Error subLayerAdd(WfpEngineHandle engine, const WfpSublayer& sublayer) = 0;
  virtual Result<uint64_t> filterAdd(WfpEngineHandle engine, const WfpFilter& filter) = 0;

  // FwpmGetAppIdFromFileName0: the application identifier of an executable, allocated by WFP.
  virtual Result<WfpByteBlob> getAppIdFromFileName(std::u16string_view fileName) = 0;
  // FwpmFreeMemory0; 0 is ignored.
  virtual void freeMemory(uint64_t memory) = 0;

  // FwpmTransactionBegin0, FwpmTransactionCommit0, FwpmTransactionAbort0: one explicit
  // transaction per engine handle at a time.
  virtual Error transactionBegin(WfpEngineHandle engine, uint32_t flags) = 0;
  virtual Error transactionCommit(WfpEngineHandle engine) = 0;
  virtual Error transactionAbort(WfpEngineHandle engine) = 0;
};

}  // namespace hl
