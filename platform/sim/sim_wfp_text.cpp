/*
 * Renders WFP records as single-line strings of name=value fields in a fixed order, so equal
 * records give equal text. The public functions build on small helpers for names, optional keys,
 * layers and weights. Absent optional fields read "none", and enum values without a name here read
 * "?" or show their number, so an unexpected record still yields a line.
 */
#include "platform/sim/sim_wfp_text.h"

#include <cstdio>

#include "base/format.h"
#include "base/utf.h"

namespace hl::sim {
namespace {

std::string utf8(std::u16string_view text) {
  return utf16UnitsToUtf8(text);
}

std::string displayText(const WfpDisplayData& data) {
  return "name=" + quote(utf8(data.name)) + " description=" + quote(utf8(data.description));
}

std::string optionalGuidText(const std::optional<Guid>& guid) {
  return guid ? guidText(*guid) : "none";
}

// There is no default case: a value outside the four layers falls out of the switch and gives "?".
const char* layerName(WfpLayer layer) {
  switch (layer) {
    case WfpLayer::kAleAuthConnectV4:
      return "ALE_AUTH_CONNECT_V4";
    case WfpLayer::kAleAuthRecvAcceptV4:
      return "ALE_AUTH_RECV_ACCEPT_V4";
    case WfpLayer::kAleAuthConnectV6:
      return "ALE_AUTH_CONNECT_V6";
    case WfpLayer::kAleAuthRecvAcceptV6:
      return "ALE_AUTH_RECV_ACCEPT_V6";
  }
  return "?";
}

// std::to_string widens the 8-bit weight to an integer, so 15 prints as "uint8:15" and not as a
// character. A blob is no weight this text can show, so it is reported by its type number.
std::string weightText(const WfpWeight& weight) {
  switch (weight.type) {
    case WfpDataType::kEmpty:
      return "empty";
    case WfpDataType::kUint8:
      return "uint8:" + std::to_string(weight.uint8);
    case WfpDataType::kByteBlob:
      break;
  }
  return "type" + std::to_string(static_cast<uint32_t>(weight.type));
}

}  // namespace

// The longest result, "0x" with 16 digits and the NUL, takes 19 bytes and fits the buffer. Digits
// are upper case without padding: 255 gives "0xFF", 0 gives "0x0".
std::string wfpHex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Decodes as little-endian because SimWfp::appIdOf writes the low byte of each unit first.
std::string wfpBlobText(const std::vector<uint8_t>& bytes) {
  return "blob:" + quote(utf16ToUtf8(bytes, ByteOrder::kLittleEndian, false));
}

std::string wfpSessionText(const WfpSession& session) {
  return "key=" + guidText(session.sessionKey) + " " + displayText(session.displayData) +
         " flags=" + wfpHex(session.flags) +
         " txnWaitTimeoutInMSec=" + std::to_string(session.txnWaitTimeoutInMSec);
}

// Provider data appears as its size in bytes, so two providers that differ only in its content
// read the same.
std::string wfpProviderText(const WfpProvider& provider) {
  return "key=" + guidText(provider.providerKey) + " " + displayText(provider.displayData) +
         " flags=" + wfpHex(provider.flags) +
         " providerData=" + std::to_string(provider.providerData.size()) +
         " serviceName=" + (provider.serviceName ? quote(utf8(*provider.serviceName)) : "none");
}

std::string wfpSublayerText(const WfpSublayer& sublayer) {
  return "key=" + guidText(sublayer.subLayerKey) + " " + displayText(sublayer.displayData) +
         " flags=" + wfpHex(sublayer.flags) +
         " provider=" + optionalGuidText(sublayer.providerKey) +
         " providerData=" + std::to_string(sublayer.providerData.size()) +
         " weight=" + std::to_string(sublayer.weight);
}

// Conditions are left to the caller because the two users lay them out differently: SimWfp::text
// gives each its own line, WfpCallRecord::filterAdd puts them in one bracketed list.
std::string wfpFilterText(const WfpFilter& filter) {
  return "key=" + guidText(filter.filterKey) + " " + displayText(filter.displayData) +
         " flags=" + wfpHex(filter.flags) + " provider=" + optionalGuidText(filter.providerKey) +
         " layer=" + layerName(filter.layerKey) + " sublayer=" + guidText(filter.subLayerKey) +
         " weight=" + weightText(filter.weight) +
         " action=" + (filter.action == WfpActionType::kPermit ? "permit" : "?");
}

// Only a blob value is decoded; any other is shown as "type" and its number, without its content.
std::string wfpConditionText(const WfpFilterCondition& condition) {
  const char* field = condition.fieldKey == WfpConditionField::kAleAppId ? "ALE_APP_ID" : "?";
  const char* match = condition.matchType == WfpMatchType::kEqual ? "equal" : "?";
  const WfpConditionValue& value = condition.conditionValue;
  const std::string valueText = value.type == WfpDataType::kByteBlob
                                    ? wfpBlobText(value.byteBlob)
                                    : "type" + std::to_string(static_cast<uint32_t>(value.type));
  return std::string(field) + " " + match + " " + valueText;
}

}  // namespace hl::sim
