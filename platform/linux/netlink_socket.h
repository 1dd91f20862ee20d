// A small rtnetlink client over libmnl: building a request, sending it and collecting the replies
// (one message, a dump or an acknowledgement), receiving notifications, and checking the
// attributes of what the kernel sent before anything reads them.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/linux/unique_fd.h"

namespace hl::netlink {

// A request under construction: the netlink header, the family header and the attributes in one
// buffer. An attribute that does not fit makes the request fail when it is sent.
class Request {
 public:
  Request(uint16_t type, uint16_t flags);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The zeroed family header (ifinfomsg, ifaddrmsg, rtmsg ...); call once, before any attribute.
  template <class T>
  T& header() {
    return *static_cast<T*>(mnl_nlmsg_put_extra_header(message_, sizeof(T)));
  }
  void put(uint16_t type, std::span<const uint8_t> data);
  void putU32(uint16_t type, uint32_t value);
  void putString(uint16_t type, std::string_view value);
  nlattr* nestStart(uint16_t type);
  void nestEnd(nlattr* nest);

  nlmsghdr* message() { return message_; }
  bool overflowed() const { return overflowed_; }

 private:
  alignas(nlmsghdr) std::array<uint8_t, 1024> buffer_{};
  nlmsghdr* message_;
  bool overflowed_ = false;
};

// One reply message, copied out of the datagram that carried it.
using Reply = std::vector<uint8_t>;
inline const nlmsghdr& headerOf(const Reply& reply) {
  return *reinterpret_cast<const nlmsghdr*>(reply.data());
}

// The Error for a kernel errno: the Windows code callers test for where one fits (EEXIST is
// ERROR_OBJECT_ALREADY_EXISTS, ENOENT/ESRCH/ENODEV/EADDRNOTAVAIL and no route (ENETUNREACH,
// EHOSTUNREACH) are ERROR_NOT_FOUND, EPERM/EACCES
// are ERROR_ACCESS_DENIED, EINVAL/ERANGE are ERROR_INVALID_PARAMETER), otherwise "<what>:
// <strerror>".
Error kernelError(const char* what, int errnum);

class Socket {
 public:
  // A NETLINK_ROUTE socket joined to `groups` (RTMGRP_* bits); 0 for a request socket. Groups
  // make the socket non-blocking, for a reader that polls it, with a receive buffer of
  // `notificationBuffer` bytes (0: the system's default).
  static Result<Socket> open(uint32_t groups, int notificationBuffer = 0);

  // Sends `request` (NLM_F_REQUEST and NLM_F_ACK are added) and returns the replies, without the
  // final acknowledgement or NLMSG_DONE. A dump the kernel reports as interrupted by a change is
  // repeated. Blocks for the kernel's answer only.
  Result<std::vector<Reply>> transact(Request& request);

  // Reads one queued datagram of notifications and passes each message in it to `onMessage`.
  // False when nothing was queued. When notifications were lost (the socket's buffer ran over),
  // `onLost` is told and the reading goes on with those that came after.
  Result<bool> receive(const std::function<void(const nlmsghdr&)>& onMessage,
                       const std::function<void()>& onLost);

  int fd() const { return fd_.get(); }

 private:
  explicit Socket(UniqueFd fd, uint32_t portId) : fd_(std::move(fd)), portId_(portId) {}
  Result<std::vector<Reply>> transactOnce(Request& request, bool& interrupted);

  UniqueFd fd_;
  uint32_t portId_ = 0;
  uint32_t sequence_ = 0;
};

// One request on a socket of its own, so that callers on any thread never share reply streams.
Result<std::vector<Reply>> transact(Request& request);

// How one attribute type must look: its libmnl data type (MNL_TYPE_UNSPEC: not wanted, skipped)
// and, for binary data, the exact payload length (0: any).
struct AttributeRule {
  mnl_attr_data_type kind = MNL_TYPE_UNSPEC;
  uint16_t length = 0;
};

// Fills `table[type]` with every attribute after the family header (`headerSize` bytes) whose type
// has a rule. False when the message is shorter than its header or a wanted attribute breaks its
// rule: the caller then ignores the message. `rules` and `table` have the same size.
bool parseAttributes(const nlmsghdr& message, size_t headerSize,
                     std::span<const AttributeRule> rules, std::span<const nlattr*> table);
// The same for the attributes nested in `nest`.
bool parseNested(const nlattr& nest, std::span<const AttributeRule> rules,
                 std::span<const nlattr*> table);

// The family header of `message`, or null when the message is too short to hold one.
template <class T>
const T* familyHeader(const nlmsghdr& message) {
  if (mnl_nlmsg_get_payload_len(&message) < sizeof(T)) return nullptr;
  return static_cast<const T*>(mnl_nlmsg_get_payload(&message));
}

}  // namespace hl::netlink
