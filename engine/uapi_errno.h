// The number a control client gets for a refused set: EINVAL for a bad key or value, the socket's
// own number for a socket that cannot be had, EIO for anything else; negated, as the protocol
// writes it.
#pragma once

#include "base/error.h"

namespace hl::engine {

// An error for a request that is wrong in itself, so that it answers EINVAL.
Error invalidRequest(Error error);

// 0 for success.
int uapiErrno(const Error& error);

}  // namespace hl::engine
