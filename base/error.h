// Errors are values: an empty Error means success. A failure carries its text, an optional
// Windows error code and the error it wraps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace hl {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A plain failure with the given text.
  static Error text(std::string message);
  // A Windows error: its text is the system's English message for the code.
  static Error system(uint32_t code);
  // A failure whose text is "outer: <inner text>" and whose cause is `inner`.
  static Error wrap(std::string outer, Error inner);
  // A failure with a text of its own that still keeps `inner` as its cause.
  static Error withCause(std::string message, Error inner);

  bool failed() const { return impl_ != nullptr; }
  explicit operator bool() const { return failed(); }

  // The full text; empty on success.
  const std::string& message() const;
  // The Windows error code of this link of the chain, if any.
  std::optional<uint32_t> code() const;
  // The wrapped error; an empty Error when there is none.
  Error cause() const;
  // True when `code` occurs anywhere in the chain.
  bool hasCode(uint32_t code) const;

 private:
  struct Impl {
    std::string message;
    std::optional<uint32_t> code;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The system's English message for a Windows error code.
std::string systemMessage(uint32_t code);

// Windows error codes the system reports or reacts to.
namespace win {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kInvalidFunction = 1;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kHandleEof = 38;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kInvalidData = 13;
inline constexpr uint32_t kOutOfMemory = 14;
inline constexpr uint32_t kNotSupported = 50;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kInsufficientBuffer = 122;
inline constexpr uint32_t kProcNotFound = 127;
inline constexpr uint32_t kModNotFound = 126;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kNoMoreItems = 259;
inline constexpr uint32_t kNoData = 232;
inline constexpr uint32_t kPipeBusy = 231;
inline constexpr uint32_t kPipeNotConnected = 233;
inline constexpr uint32_t kBrokenPipe = 109;
inline constexpr uint32_t kOperationAborted = 995;
inline constexpr uint32_t kNotFound = 1168;
inline constexpr uint32_t kServiceDoesNotExist = 1060;
inline constexpr uint32_t kInvalidState = 5023;
inline constexpr uint32_t kObjectAlreadyExists = 5010;
inline constexpr uint32_t kNotAllAssigned = 1300;
inline constexpr uint32_t kNoSuchPrivilege = 1313;
inline constexpr uint32_t kGenFailure = 31;
inline constexpr uint32_t kWsaTryAgain = 11002;
inline constexpr uint32_t kWsaHostNotFound = 11001;
inline constexpr uint32_t kWsaNoData = 11004;
inline constexpr uint32_t kWsaAccess = 10013;
inline constexpr uint32_t kWsaInvalidArgument = 10022;
inline constexpr uint32_t kWsaNotSocket = 10038;
inline constexpr uint32_t kWsaMessageSize = 10040;
inline constexpr uint32_t kWsaOperationNotSupported = 10045;
inline constexpr uint32_t kWsaAddressFamilyNotSupported = 10047;
inline constexpr uint32_t kWsaAddressInUse = 10048;
inline constexpr uint32_t kWsaAddressNotAvailable = 10049;
inline constexpr uint32_t kWsaNetworkUnreachable = 10051;
inline constexpr uint32_t kWsaNetworkReset = 10052;
inline constexpr uint32_t kWsaConnectionReset = 10054;
inline constexpr uint32_t kWsaNoBufferSpace = 10055;
inline constexpr uint32_t kBufferOverflow = 111;
inline constexpr uint32_t kTimeout = 1460;
inline constexpr uint32_t kInternalError = 1359;
inline constexpr uint32_t kGenericCommandFailed = 14109;
inline constexpr uint32_t kFwpAlreadyExists = 0x80320009;
inline constexpr uint32_t kFwpInTransaction = 0x8032000B;
inline constexpr uint32_t kFwpNotFound = 0x80320008;
inline constexpr uint32_t kFwpNoTxnInProgress = 0x8032000D;
inline constexpr uint32_t kFwpProviderNotFound = 0x80320005;
inline constexpr uint32_t kFwpSublayerNotFound = 0x80320007;
inline constexpr uint32_t kFwpTxnInProgress = 0x8032000E;
inline constexpr uint32_t kCryptBadData = 0x80090005;
inline constexpr uint32_t kCryptBadKeyState = 0x8009000B;
}  // namespace win

// Either a value or the Error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure; an empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace hl
