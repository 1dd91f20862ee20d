#include "tests/windows_doubles/fwpuclnt/fwpm_records.h"

#include <cstring>

namespace fwpuclnt_double {
namespace {

using hl::Error;
using hl::Result;

// Microsoft's documented keys, written out here apart from the backend's own table so that a
// wrong key on either side shows as a difference.
struct KnownLayer {
  GUID key;
  hl::WfpLayer layer;
};
const KnownLayer kLayers[] = {
    {{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}},
     hl::WfpLayer::kAleAuthConnectV4},
    {{0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}},
     hl::WfpLayer::kAleAuthRecvAcceptV4},
    {{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}},
     hl::WfpLayer::kAleAuthConnectV6},
    {{0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}},
     hl::WfpLayer::kAleAuthRecvAcceptV6},
};
const GUID kConditionAleAppId = {
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};

Error refused(const std::string& reason) {
  return Error::text(reason);
}

hl::Guid guidOf(const GUID& key) {
  hl::Guid out;
  std::memcpy(out.bytes.data(), &key, out.bytes.size());
  return out;
}

template <class Value>
bool allZero(const Value& value) {
  unsigned char zero[sizeof value] = {};
  return std::memcmp(&value, zero, sizeof value) == 0;
}

Result<hl::WfpDisplayData> readDisplayData(const FWPM_DISPLAY_DATA0& data) {
  if (data.name == nullptr) return refused("display name missing");
  Result<std::u16string> description =
      data.description ? readText(data.description) : Result<std::u16string>(std::u16string());
  return hl::WfpDisplayData{*readText(data.name), *description};
}

Result<std::vector<uint8_t>> readBlob(const FWP_BYTE_BLOB& blob) {
  if (blob.size != 0 && blob.data == nullptr) return refused("byte blob without data");
  return std::vector<uint8_t>(blob.data, blob.data + blob.size);
}

std::optional<hl::Guid> readOptionalKey(const GUID* key) {
  return key ? std::optional<hl::Guid>(guidOf(*key)) : std::nullopt;
}

Result<hl::WfpLayer> readLayer(const GUID& key) {
  for (const KnownLayer& known : kLayers) {
    if (std::memcmp(&known.key, &key, sizeof key) == 0) return known.layer;
  }
  return refused("unknown layer " + hl::guidText(guidOf(key)));
}

Result<hl::WfpWeight> readWeight(const FWP_VALUE0& weight) {
  if (weight.type == FWP_EMPTY) return hl::WfpWeight{};
  if (weight.type == FWP_UINT8) return hl::WfpWeight{hl::WfpDataType::kUint8, weight.uint8};
  return refused("weight of type " + std::to_string(weight.type));
}

Result<hl::WfpFilterCondition> readCondition(const FWPM_FILTER_CONDITION0& condition) {
  if (std::memcmp(&condition.fieldKey, &kConditionAleAppId, sizeof(GUID)) != 0) {
    return refused("unknown condition field " + hl::guidText(guidOf(condition.fieldKey)));
  }
  if (condition.matchType != FWP_MATCH_EQUAL) {
    return refused("match type " + std::to_string(condition.matchType));
  }
  const FWP_CONDITION_VALUE0& value = condition.conditionValue;
  if (value.type != FWP_BYTE_BLOB_TYPE)
    return refused("condition of type " + std::to_string(value.type));
  if (value.byteBlob == nullptr) return refused("condition blob missing");
  Result<std::vector<uint8_t>> blob = readBlob(*value.byteBlob);
  if (!blob) return blob.error();
  return hl::WfpFilterCondition{hl::WfpConditionField::kAleAppId,
                                hl::WfpMatchType::kEqual,
                                {hl::WfpDataType::kByteBlob, std::move(*blob)}};
}

Result<std::vector<hl::WfpFilterCondition>> readConditions(const FWPM_FILTER0& filter) {
  if (filter.numFilterConditions != 0 && filter.filterCondition == nullptr) {
    return refused("conditions missing");
  }
  std::vector<hl::WfpFilterCondition> out;
  for (UINT32 i = 0; i < filter.numFilterConditions; ++i) {
    Result<hl::WfpFilterCondition> condition = readCondition(filter.filterCondition[i]);
    if (!condition) return condition.error();
    out.push_back(std::move(*condition));
  }
  return out;
}

}  // namespace

Result<std::u16string> readText(const wchar_t* text) {
  if (text == nullptr) return refused("text missing");
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

Result<hl::WfpSession> readSession(const FWPM_SESSION0* session) {
  if (session == nullptr) return hl::WfpSession{};
  if (session->processId != 0 || session->sid != nullptr || session->username != nullptr ||
      session->kernelMode != FALSE) {
    return refused("session with process, user or kernel mode");
  }
  Result<hl::WfpDisplayData> display = readDisplayData(session->displayData);
  if (!display) return display.error();
  return hl::WfpSession{guidOf(session->sessionKey), *display, session->flags,
                        session->txnWaitTimeoutInMSec};
}

Result<hl::WfpProvider> readProvider(const FWPM_PROVIDER0* provider) {
  if (provider == nullptr) return refused("provider missing");
  Result<hl::WfpDisplayData> display = readDisplayData(provider->displayData);
  if (!display) return display.error();
  Result<std::vector<uint8_t>> data = readBlob(provider->providerData);
  if (!data) return data.error();
  std::optional<std::u16string> serviceName;
  if (provider->serviceName) serviceName = *readText(provider->serviceName);
  return hl::WfpProvider{guidOf(provider->providerKey), *display, provider->flags, *data,
                         serviceName};
}

Result<hl::WfpSublayer> readSublayer(const FWPM_SUBLAYER0* sublayer) {
  if (sublayer == nullptr) return refused("sublayer missing");
  Result<hl::WfpDisplayData> display = readDisplayData(sublayer->displayData);
  if (!display) return display.error();
  Result<std::vector<uint8_t>> data = readBlob(sublayer->providerData);
  if (!data) return data.error();
  // Windows reads 32 bits of flags where MinGW declares 16: the two bytes after them count too.
  uint32_t flags = 0;
  std::memcpy(&flags, &sublayer->flags, sizeof flags);
  return hl::WfpSublayer{guidOf(sublayer->subLayerKey),          *display, flags,
                         readOptionalKey(sublayer->providerKey), *data,    sublayer->weight};
}

Result<hl::WfpFilter> readFilter(const FWPM_FILTER0* filter) {
  if (filter == nullptr) return refused("filter missing");
  if (filter->providerData.size != 0 || filter->reserved != nullptr ||
      !allZero(filter->providerContextKey)) {
    return refused("filter with provider data, context or reserved field");
  }
  if (filter->action.type != FWP_ACTION_PERMIT) {
    return refused("action " + std::to_string(filter->action.type));
  }
  Result<hl::WfpDisplayData> display = readDisplayData(filter->displayData);
  if (!display) return display.error();
  Result<hl::WfpLayer> layer = readLayer(filter->layerKey);
  if (!layer) return layer.error();
  Result<hl::WfpWeight> weight = readWeight(filter->weight);
  if (!weight) return weight.error();
  Result<std::vector<hl::WfpFilterCondition>> conditions = readConditions(*filter);
  if (!conditions) return conditions.error();
  hl::WfpFilter out;
  out.filterKey = guidOf(filter->filterKey);
  out.displayData = *display;
  out.flags = filter->flags;
  out.providerKey = readOptionalKey(filter->providerKey);
  out.layerKey = *layer;
  out.subLayerKey = guidOf(filter->subLayerKey);
  out.weight = *weight;
  out.filterCondition = std::move(*conditions);
  out.action = hl::WfpActionType::kPermit;
  return out;
}

}  // namespace fwpuclnt_double
