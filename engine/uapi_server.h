// Serves one control connection with the cross-platform UAPI: "get=1\n\n" and "set=1\n" with
// "key=value" lines and an empty line; each answer ends in "errno=N\n\n".
#pragma once

#include "platform/byte_stream.h"
#include "engine/device.h"

namespace hl::engine {

// Answers requests until the client closes the stream, then closes it. A set with an invalid
// line or invalid values gets errno=-22 and the connection stays usable. An unknown operation,
// a get with a body, an over-long line or an over-large request get errno=-22 and end the
// connection, since where the next request would start is then unknown or not worth reading.
void serveUapiConnection(Device& device, ByteStream& stream);

}  // namespace hl::engine
