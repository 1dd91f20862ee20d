#include "base/error.h"

#include <cstdio>
#include <unordered_map>

namespace hl {

// Failure is decided by the pointer alone, so even an empty message gives a failed Error.
Error Error::text(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), std::nullopt, nullptr}));
}

// Zero gets no special case: system(win::kSuccess) is a failed Error too, so callers test the code
// before they call this.
Error Error::system(uint32_t code) {
  return Error(std::make_shared<const Impl>(Impl{systemMessage(code), code, nullptr}));
}

// The new link has no code of its own: after wrapping system(5), code() is empty but hasCode(5) is
// true.
Error Error::wrap(std::string outer, Error inner) {
  // An empty inner error would leave a dangling ": " at the end. The result is still a failure, so
  // wrapping a success doesn't pass the success on.
  if (!inner) return text(std::move(outer));
  std::string message = std::move(outer);
  message += ": ";
  message += inner.message();
  return Error(std::make_shared<const Impl>(Impl{std::move(message), std::nullopt, inner.impl_}));
}

// The text of `inner` is left out of the message and can be read only through cause(). With an
// empty `inner` the cause is null and the result still counts as failed.
Error Error::withCause(std::string message, Error inner) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), std::nullopt, inner.impl_}));
}

const std::string& Error::message() const {
  // Static, because the function returns a reference and a success has no link to refer to. For a
  // failure the reference is valid only while some Error still holds that link.
  static const std::string kEmpty;
  return impl_ ? impl_->message : kEmpty;
}

std::optional<uint32_t> Error::code() const { return impl_ ? impl_->code : std::nullopt; }

// The last link has a null cause, which becomes an empty Error, so a loop that follows cause()
// ends when failed() turns false.
Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Error::hasCode(uint32_t code) const {
  // Raw pointers are enough here: impl_ holds the first link and each link owns the next for the
  // whole walk.
  for (const Impl* link = impl_.get(); link != nullptr; link = link->cause.get()) {
    // An optional without a value never equals a number, so links made by text(), wrap() or
    // withCause() are passed over, even when looking for code 0.
    if (link->code == code) return true;
  }
  return false;
}

std::string systemMessage(uint32_t code) {
  static const std::unordered_map<uint32_t, const char*> kMessages = {
      {win::kSuccess, "The operation completed successfully."},
      {win::kInvalidFunction, "Incorrect function."},
      {win::kFileNotFound, "The system cannot find the file specified."},
      {win::kPathNotFound, "The system cannot find the path specified."},
      {win::kAccessDenied, "Access is denied."},
      {win::kInvalidHandle, "The handle is invalid."},
      {win::kHandleEof, "Reached the end of the file."},
      {win::kNotEnoughMemory, "Not enough memory resources are available to process this command."},
      {win::kInvalidData, "The data is invalid."},
      {win::kOutOfMemory, "Not enough memory resources are available to complete this operation."},
      {win::kGenFailure, "A device attached to the system is not functioning."},
      {win::kNotSupported, "The request is not supported."},
      {win::kInvalidParameter, "The parameter is incorrect."},
      {win::kBrokenPipe, "The pipe has been ended."},
      {win::kBufferOverflow, "The file name is too long."},
      {win::kWsaAccess,
       "An attempt was made to access a socket in a way forbidden by its access permissions."},
      {win::kWsaInvalidArgument, "An invalid argument was supplied."},
      {win::kWsaNotSocket, "An operation was attempted on something that is not a socket."},
      {win::kWsaMessageSize,
       "A message sent on a datagram socket was larger than the internal message buffer or some "
       "other network limit, or the buffer used to receive a datagram into was smaller than the "
       "datagram itself."},
      {win::kWsaOperationNotSupported,
       "The attempted operation is not supported for the type of object referenced."},
      {win::kWsaAddressFamilyNotSupported,
       "An address incompatible with the requested protocol was used."},
      {win::kWsaAddressNotAvailable, "The requested address is not valid in its context."},
      {win::kWsaNetworkUnreachable, "A socket operation was attempted to an unreachable network."},
      {win::kWsaNetworkReset,
       "The connection has been broken due to keep-alive activity detecting a failure while the "
       "operation was in progress."},
      {win::kWsaConnectionReset, "An existing connection was forcibly closed by the remote host."},
      {win::kWsaNoBufferSpace,
       "An operation on a socket could not be performed because the system lacked sufficient "
       "buffer space or because a queue was full."},
      {win::kWsaAddressInUse,
       "Only one usage of each socket address (protocol/network address/port) is normally "
       "permitted."},
      {win::kInsufficientBuffer, "The data area passed to a system call is too small."},
      {win::kModNotFound, "The specified module could not be found."},
      {win::kProcNotFound, "The specified procedure could not be found."},
      {win::kAlreadyExists, "Cannot create a file when that file already exists."},
      {win::kPipeBusy, "All pipe instances are busy."},
      {win::kNoData, "The pipe is being closed."},
      {win::kPipeNotConnected, "No process is on the other end of the pipe."},
      {win::kMoreData, "More data is available."},
      {win::kNoMoreItems, "No more data is available."},
      {win::kOperationAborted,
       "The I/O operation has been aborted because of either a thread exit or an application "
       "request."},
      {win::kServiceDoesNotExist, "The specified service does not exist as an installed service."},
      {win::kNotFound, "Element not found."},
      {win::kNotAllAssigned, "Not all privileges or groups referenced are assigned to the caller."},
      {win::kNoSuchPrivilege, "A specified privilege does not exist."},
      {win::kInternalError, "An internal error occurred."},
      {win::kTimeout, "This operation returned because the timeout period expired."},
      {win::kObjectAlreadyExists, "The object already exists."},
      {win::kInvalidState, "The group or resource is not in the correct state to perform the "
                           "requested operation."},
      {win::kWsaHostNotFound, "No such host is known."},
      {win::kWsaTryAgain,
       "This is usually a temporary error during hostname resolution and means that the local "
       "server did not receive a response from an authoritative server."},
      {win::kWsaNoData, "The requested name is valid, but no data of the requested type was found."},
      {win::kGenericCommandFailed, "The command failed."},
      {win::kFwpNotFound, "The object does not exist."},
      {win::kFwpAlreadyExists, "The object already exists."},
      {win::kFwpInTransaction, "The call is not allowed from within an explicit transaction."},
      {win::kFwpNoTxnInProgress, "The call must be made from within an explicit transaction."},
      {win::kFwpProviderNotFound, "The provider does not exist."},
      {win::kFwpSublayerNotFound, "The sublayer does not exist."},
      {win::kFwpTxnInProgress, "The call is not allowed from within an explicit transaction."},
      {win::kCryptBadData, "Bad Data."},
      {win::kCryptBadKeyState, "Key not valid for use in specified state."},
  };
  if (auto it = kMessages.find(code); it != kMessages.end()) return it->second;
  char fallback[64];
  std::snprintf(fallback, sizeof fallback, "Unknown Windows error 0x%08X.", code);
  return fallback;
}

}  // namespace hl
