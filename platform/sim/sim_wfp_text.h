// WFP records as canonical text, shared by the simulated engine's state dump and the record of
// the calls made to it, so that both read alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wfp.h"

namespace hl::sim {

std::string wfpHex(uint64_t value);
// An application identifier is UTF-16LE text: shown decoded, its final NUL included.
std::string wfpBlobText(const std::vector<uint8_t>& bytes);
std::string wfpSessionText(const WfpSession& session);
std::string wfpProviderText(const WfpProvider& provider);
std::string wfpSublayerText(const WfpSublayer& sublayer);
// The filter's fields without its conditions.
std::string wfpFilterText(const WfpFilter& filter);
std::string wfpConditionText(const WfpFilterCondition& condition);

}  // namespace hl::sim
