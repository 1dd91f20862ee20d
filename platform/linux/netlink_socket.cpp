/*
 * Builds rtnetlink requests in a fixed buffer, exchanges them with the kernel and checks the
 * attributes of what comes back. A request gathers its header and attributes first; an attribute
 * that does not fit sets a flag, and the send then refuses the request. A transaction sends once,
 * reads datagrams until libmnl sees the acknowledgement or the end of the dump, and starts over
 * when the table changed meanwhile. Replies are copied out of the receive buffer, while parsed
 * attribute tables hold pointers into the message, so the message must outlive its table.
 */
#include "platform/linux/netlink_socket.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/errno_error.h"

namespace hl::netlink {
namespace {

// Large enough for any datagram the kernel sends on a route socket (dump parts stay below 32 KiB).
constexpr size_t kReceiveBuffer = 64 * 1024;
constexpr int kDumpAttempts = 5;

// Exact payload sizes of the fixed-size libmnl types; libmnl's own check lets shorter ones pass.
size_t fixedLength(mnl_attr_data_type kind) {
  switch (kind) {
    case MNL_TYPE_U8:
      return 1;
    case MNL_TYPE_U16:
      return 2;
    case MNL_TYPE_U32:
      return 4;
    case MNL_TYPE_U64:
      return 8;
    // Zero means no fixed size: unless the rule gives a length, only libmnl's own validation
    // applies.
    default:
      return 0;
  }
}

struct ParseState {
  std::span<const AttributeRule> rules;
  std::span<const nlattr*> table;
  bool valid = true;
};

// Called by libmnl for each attribute until it returns MNL_CB_STOP. It stores a pointer, not a
// copy, and when a type occurs twice the later attribute replaces the earlier one.
int collectAttribute(const nlattr* attribute, void* data) {
  auto& state = *static_cast<ParseState*>(data);
  const uint16_t type = mnl_attr_get_type(attribute);
  // The bound comes first because newer kernels may send types past the end of the rules; it also
  // keeps the index inside the table, which has the same size.
  if (type >= state.rules.size() || state.rules[type].kind == MNL_TYPE_UNSPEC) return MNL_CB_OK;
  const AttributeRule& rule = state.rules[type];
  const size_t length = mnl_attr_get_payload_len(attribute);
  // The rule's own length wins over the type's size. A MNL_TYPE_U32 rule with length 0 expects 4
  // bytes, so a 2-byte payload is refused.
  const size_t expected = rule.length != 0 ? rule.length : fixedLength(rule.kind);
  if (mnl_attr_validate(attribute, rule.kind) < 0 || (expected != 0 && length != expected)) {
    // MNL_CB_STOP is not negative, so the parse call returns as if all went well; this flag is
    // what carries the failure to the caller.
    state.valid = false;
    return MNL_CB_STOP;
  }
  state.table[type] = attribute;
  return MNL_CB_OK;
}

struct CollectState {
  std::vector<Reply>* replies;
};

// Copies the whole message, header included, because the next datagram overwrites the receive
// buffer. Acknowledgements and NLMSG_DONE are handled inside libmnl and do not arrive here.
int collectMessage(const nlmsghdr* message, void* data) {
  auto& state = *static_cast<CollectState*>(data);
  const auto* bytes = reinterpret_cast<const uint8_t*>(message);
  state.replies->emplace_back(bytes, bytes + message->nlmsg_len);
  return MNL_CB_OK;
}

}  // namespace

Request::Request(uint16_t type, uint16_t flags) : message_(mnl_nlmsg_put_header(buffer_.data())) {
  message_->nlmsg_type = type;
  message_->nlmsg_flags = flags;
}

void Request::put(uint16_t type, std::span<const uint8_t> data) {
  // An attribute that does not fit is not written, and the flag stays set even if later, smaller
  // ones fit. Callers can therefore add everything without checking and let the send report the
  // failure.
  if (!mnl_attr_put_check(message_, buffer_.size(), type, data.size(), data.data())) {
    overflowed_ = true;
  }
}

void Request::putU32(uint16_t type, uint32_t value) {
  if (!mnl_attr_put_u32_check(message_, buffer_.size(), type, value)) overflowed_ = true;
}

void Request::putString(uint16_t type, std::string_view value) {
  // A string_view need not end in a null byte, but the attribute must, so the text is copied and
  // terminated: "eth0" becomes a payload of 5 bytes.
  std::vector<uint8_t> text(value.begin(), value.end());
  text.push_back(0);
  put(type, text);
}

// Null when the nest does not fit; nestEnd() accepts that null, so callers need no check between
// the two.
nlattr* Request::nestStart(uint16_t type) {
  nlattr* nest = mnl_attr_nest_start_check(message_, buffer_.size(), type);
  if (nest == nullptr) overflowed_ = true;
  return nest;
}

void Request::nestEnd(nlattr* nest) {
  if (nest != nullptr) mnl_attr_nest_end(message_, nest);
}

Error kernelError(const char* what, int errnum) {
  switch (errnum) {
    case EEXIST:
      return Error::system(win::kObjectAlreadyExists);
    case ENOENT:
    case ESRCH:
    case ENODEV:
    case EADDRNOTAVAIL:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return Error::system(win::kNotFound);
    case EPERM:
    case EACCES:
      return Error::system(win::kAccessDenied);
    case EINVAL:
    case ERANGE:
      return Error::system(win::kInvalidParameter);
    default:
      return errnoError(what, errnum);
  }
}

Result<Socket> Socket::open(uint32_t groups, int notificationBuffer) {
  // A request socket stays blocking because transactOnce() waits in recvmsg for the answer.
  const int flags = SOCK_RAW | SOCK_CLOEXEC | (groups != 0 ? SOCK_NONBLOCK : 0);
  UniqueFd fd(socket(AF_NETLINK, flags, NETLINK_ROUTE));
  if (!fd) return errnoError("netlink socket", errno);
  if (groups != 0 && notificationBuffer > 0) {
    // Past the system's limit where the process may.
    const int size = notificationBuffer;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0) {
      (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  // The port id is left at 0, which asks the kernel to assign one when binding.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    return errnoError("netlink bind", errno);
  }
  // Read back the assigned port id: mnl_cb_run compares it with the one in each reply.
  socklen_t length = sizeof local;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) < 0) {
    return errnoError("netlink getsockname", errno);
  }
  return Socket(std::move(fd), local.nl_pid);
}

Result<std::vector<Reply>> Socket::transact(Request& request) {
  for (int attempt = 1;; ++attempt) {
    bool interrupted = false;
    auto replies = transactOnce(request, interrupted);
    // Only an interrupted dump is repeated. After the fifth interrupted attempt its error goes to
    // the caller; partial replies are dropped each time.
    if (!interrupted || attempt == kDumpAttempts) return replies;
  }
}

Result<std::vector<Reply>> Socket::transactOnce(Request& request, bool& interrupted) {
  if (request.overflowed()) return Error::text("netlink request too large");
  nlmsghdr* message = request.message();
  // The acknowledgement makes a request that returns no data still end in a message, without which
  // the loop below would block.
  message->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  message->nlmsg_seq = ++sequence_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_.get(), message, message->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return errnoError("netlink send", errno);
  }
  std::vector<Reply> replies;
  CollectState state{&replies};
  std::vector<uint8_t> buffer(kReceiveBuffer);
  for (;;) {
    iovec part{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    // recvmsg rather than recv, because its flags tell whether the datagram was cut to the
    // buffer's size.
    const ssize_t got = recvmsg(fd_.get(), &header, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errnoError("netlink receive", errno);
    }
    if (header.msg_flags & MSG_TRUNC) return Error::text("netlink reply truncated");
    // libmnl checks each message's length against the datagram, the sequence number and our port.
    const int result = mnl_cb_run(buffer.data(), static_cast<size_t>(got), message->nlmsg_seq,
                                  portId_, collectMessage, &state);
    // Stop means an acknowledgement without error or the end of a dump. MNL_CB_OK means more is to
    // come, so the loop reads another datagram.
    if (result == MNL_CB_STOP) return replies;
    if (result == MNL_CB_ERROR) {
      const int errnum = errno;
      if (errnum == EINTR) {  // NLM_F_DUMP_INTR: the table changed under the dump
        interrupted = true;
        return Error::text("netlink dump interrupted by changes");
      }
      return kernelError("netlink request", errnum);
    }
  }
}

Result<bool> Socket::receive(const std::function<void(const nlmsghdr&)>& onMessage,
                             const std::function<void()>& onLost) {
  std::vector<uint8_t> buffer(kReceiveBuffer);
  for (;;) {
    // True tells the caller to read again, false that the queue is empty; a reader woken by poll
    // can loop until false.
    const ssize_t got = recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (errno == ENOBUFS) {  // later notifications still come
        onLost();
        return true;
      }
      return errnoError("netlink receive", errno);
    }
    // libmnl passes the callback's state as a non-const pointer, so a local copy is handed over
    // and the lambda, which captures nothing, casts it back.
    std::function<void(const nlmsghdr&)> deliver = onMessage;
    auto each = [](const nlmsghdr* message, void* data) {
      (*static_cast<std::function<void(const nlmsghdr&)>*>(data))(*message);
      return MNL_CB_OK;
    };
    // Notifications carry sequence 0 and port 0, which libmnl takes as "do not check".
    (void)mnl_cb_run(buffer.data(), static_cast<size_t>(got), 0, 0, each, &deliver);
    return true;
  }
}

Result<std::vector<Reply>> transact(Request& request) {
  auto socket = Socket::open(0);
  if (!socket) return socket.error();
  return socket->transact(request);
}

bool parseAttributes(const nlmsghdr& message, size_t headerSize,
                     std::span<const AttributeRule> rules, std::span<const nlattr*> table) {
  if (mnl_nlmsg_get_payload_len(&message) < headerSize) return false;
  ParseState state{rules, table};
  // Attributes the message does not carry stay null, which is how the caller tells them from those
  // present.
  std::fill(table.begin(), table.end(), nullptr);
  if (mnl_attr_parse(&message, static_cast<unsigned>(headerSize), collectAttribute, &state) < 0) {
    return false;
  }
  return state.valid;
}

bool parseNested(const nlattr& nest, std::span<const AttributeRule> rules,
                 std::span<const nlattr*> table) {
  ParseState state{rules, table};
  std::fill(table.begin(), table.end(), nullptr);
  if (mnl_attr_parse_nested(&nest, collectAttribute, &state) < 0) return false;
  return state.valid;
}

}  // namespace hl::netlink
