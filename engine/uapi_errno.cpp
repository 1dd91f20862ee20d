/*
 * Maps an error chain to a protocol number by searching from the outermost link through its
 * causes; invalidRequest plants the code that makes the search answer EINVAL.
 */
#include "engine/uapi_errno.h"

#include <cerrno>

#include "platform/udp.h"

namespace hl::engine {

Error invalidRequest(Error error) {
  return Error::withCause(error.message(), Error::system(win::kInvalidParameter));
}

int uapiErrno(const Error& error) {
  if (!error) return 0;
  // The outermost code that means something to a client wins.
  for (Error link = error; link; link = link.cause()) {
    const std::optional<uint32_t> code = link.code();
    // A link without a code only adds text.
    if (!code) continue;
    if (*code == win::kInvalidParameter) return -EINVAL;
    for (const SocketErrorCode& known : kSocketErrorCodes) {
      if (known.windows == *code) return -known.posix;
    }
  }
  return -EIO;
}

}  // namespace hl::engine
