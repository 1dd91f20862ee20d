// Reading GetAdaptersAddresses' list out of the buffer the caller gave it. Every pointer in the
// list must point into that buffer, and every string must end inside it; a list that breaks
// this is refused as invalid data rather than followed.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/iphelper.h"

namespace hl {

std::optional<std::vector<AdapterAddresses>> readAdapterList(const void* buffer, size_t size);

}  // namespace hl
