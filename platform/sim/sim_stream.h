// Two connected in-memory byte streams, like the two ends of a pipe instance.
#pragma once

#include <memory>
#include <utility>

#include "platform/byte_stream.h"

namespace hl {

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> makeStreamPair();

}  // namespace hl
