/*
 * Serves named pipes as Unix stream sockets that only listed users may use. Listening turns the
 * descriptor into a set of uids and the pipe name into a file name, checks the folder, then binds,
 * restricts and opens the socket. The listener compares each peer's uid with that set before it
 * hands out a stream. Accepting, reading and writing are tried first without blocking, and
 * otherwise wait in poll on the socket together with an eventfd. Closing writes to that eventfd,
 * which ends current and later waits.
 */
#include "platform/linux/unix_socket_pipes.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <vector>

#include "platform/linux/errno_error.h"
#include "platform/linux/unique_fd.h"

namespace hl {
namespace {

constexpr std::string_view kUnixUserSid = "S-1-22-1-";

// The users the descriptor's allow entries grant; an error for a descriptor without any.
Result<std::set<uid_t>> allowedUsers(std::string_view descriptor) {
  std::set<uid_t> users;
  const size_t dacl = descriptor.find("D:");
  const size_t sacl = descriptor.find("S:", dacl == std::string_view::npos ? 0 : dacl);
  if (dacl == std::string_view::npos) return Error::text("security descriptor has no DACL");
  // Without a SACL the count is npos, which takes the rest of the string. In "O:SYD:P(A;;GA;;;SY)"
  // the DACL starts at offset 4 and its one entry yields uid 0.
  std::string_view aces = descriptor.substr(dacl, sacl == std::string_view::npos ? sacl : sacl - dacl);
  while (true) {
    const size_t open = aces.find('(');
    const size_t close = aces.find(')', open);
    if (open == std::string_view::npos || close == std::string_view::npos) break;
    const std::string_view ace = aces.substr(open + 1, close - open - 1);
    aces = aces.substr(close + 1);
    if (!ace.starts_with("A;")) continue;
    const std::string_view trustee = ace.substr(ace.rfind(';') + 1);
    if (trustee == "SY" || trustee == "BA") {
      users.insert(0);
    } else if (trustee.starts_with(kUnixUserSid)) {
      const std::string_view digits = trustee.substr(kUnixUserSid.size());
      uid_t uid = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
      // The whole remainder must be a number that fits uid_t: "4242" is added, while "4242x",
      // nothing at all or an overflowing value adds no user.
      if (error == std::errc() && end == digits.data() + digits.size()) users.insert(uid);
    }
  }
  if (users.empty()) return Error::text("security descriptor grants no user access");
  return users;
}

// Waits until `fd` is ready for `events` or `wake` is signalled; false on the latter.
bool awaitReady(int fd, short events, int wake) {
  std::array<pollfd, 2> ready{{{fd, events, 0}, {wake, POLLIN, 0}}};
  while (poll(ready.data(), ready.size(), -1) < 0) {
    if (errno != EINTR) return false;
  }
  // The wake side wins when both are ready. An error or hang-up on `fd` also ends the wait with
  // true, and the caller's next attempt then reports it.
  return ready[1].revents == 0;
}

// An eventfd stays readable while its counter is nonzero. Nothing here reads it back, so one
// signal is permanent and reaches waits that start later.
void signal(int wake) {
  const uint64_t one = 1;
  (void)!write(wake, &one, sizeof one);
}

class UnixStream final : public ByteStream {
 public:
  UnixStream(UniqueFd socket, UniqueFd wake) : socket_(std::move(socket)), wake_(std::move(wake)) {}

  // Receives before it waits, so bytes already queued are still delivered after close(). Once none
  // are left, close() makes this return 0, just like the peer's end of stream.
  Result<size_t> readSome(std::span<uint8_t> buffer) override {
    for (;;) {
      const ssize_t got = recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoError("recv", errno);
      if (!awaitReady(socket_.get(), POLLIN, wake_.get())) return size_t{0};
    }
  }

  Error writeAll(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; the SIGPIPE sent otherwise would
      // by default end the process. A short send only shortens `data`, and the loop sends the
      // rest.
      const ssize_t sent = send(socket_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) {
        data = data.subspan(static_cast<size_t>(sent));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoError("send", errno);
      if (!awaitReady(socket_.get(), POLLOUT, wake_.get())) return errnoError("send", EPIPE);
    }
    return {};
  }

  // Only wakes the waiters. The descriptors stay open until destruction, so a thread still in recv
  // or send cannot hit a number reused for another file.
  void close() override { signal(wake_.get()); }

 private:
  UniqueFd socket_;
  UniqueFd wake_;
};

class UnixListener final : public PipeListener {
 public:
  UnixListener(UniqueFd socket, UniqueFd wake, std::string path, std::set<uid_t> users)
      : socket_(std::move(socket)), wake_(std::move(wake)), path_(std::move(path)),
        users_(std::move(users)) {}
  ~UnixListener() override { close(); }

  Result<std::unique_ptr<ByteStream>> accept() override {
    for (;;) {
      // Needed besides the wake-up: with a connection already queued, accept4 would succeed and
      // the wait would never be reached.
      if (closed_.load()) return errnoError("accept", EBADF);
      UniqueFd client(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoError("accept", errno);
        if (!awaitReady(socket_.get(), POLLIN, wake_.get())) return errnoError("accept", EBADF);
        continue;
      }
      if (!permitted(client.get())) continue;  // closed unanswered
      UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake) return errnoError("eventfd", errno);
      return std::unique_ptr<ByteStream>(std::make_unique<UnixStream>(std::move(client), std::move(wake)));
    }
  }

  // The name goes with the listener, as a pipe's does, so that nobody finds a dead socket.
  void close() override {
    // Only the first call goes on. Without this, the destructor could unlink the socket of a newer
    // listener at the same path after an explicit close().
    if (closed_.exchange(true)) return;
    unlink(path_.c_str());
    signal(wake_.get());
  }

 private:
  bool permitted(int client) const {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0) return false;
    // An exact match, with no exception for root: uid 0 gets in only if the descriptor yielded it.
    return users_.contains(credentials.uid);
  }

  UniqueFd socket_;
  UniqueFd wake_;
  const std::string path_;
  const std::set<uid_t> users_;
  std::atomic<bool> closed_{false};
};

// POSIX access-list entries (the kernel's "system.posix_acl_access" attribute, little-endian):
// the file's owner, group and others keep the mode's rights, and each user in `users` other than
// this process's own gets read and write.
Error grantUsers(const std::string& path, const std::set<uid_t>& users) {
  constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
  constexpr uint16_t kReadWrite = 6;
  std::vector<uint8_t> acl;
  // Appends one 8-byte entry: tag, permissions, id. Read and write for uid 4242 becomes 02 00 06
  // 00 92 10 00 00. Entries that name no user carry the id ~0u.
  auto add = [&acl](uint16_t tag, uint16_t permissions, uint32_t id) {
    for (uint32_t value : {uint32_t{tag} | uint32_t{permissions} << 16, id}) {
      for (int i = 0; i < 4; ++i) acl.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
  };
  for (int i = 0; i < 4; ++i) acl.push_back(i == 0 ? 2 : 0);  // version 2
  add(kUserObj, kReadWrite, ~0u);
  size_t granted = 0;
  for (uid_t user : users) {  // ascending, as the kernel wants them
    if (user == geteuid()) continue;
    add(kUser, kReadWrite, user);
    ++granted;
  }
  // With no other user the file's mode is enough, and the file system need not support access
  // lists.
  if (granted == 0) return {};
  add(kGroupObj, 0, ~0u);
  // The mask caps what the named users get. Connecting needs write permission on the socket file,
  // so a mask without it would shut them out.
  add(kMask, kReadWrite, ~0u);
  add(kOther, 0, ~0u);
  if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) < 0) {
    return errnoError("granting the socket to its users", errno);
  }
  return {};
}

// Only a folder that nobody but this process's user can change may hold the socket.
Error checkDirectory(const std::string& directory) {
  struct stat folder{};
  if (lstat(directory.c_str(), &folder) < 0) return errnoError("stat", errno);
  // Mode 0755 passes and 0775 does not, as anyone who can write to the folder could put another
  // socket in place of this one.
  if (!S_ISDIR(folder.st_mode) || folder.st_uid != geteuid() || (folder.st_mode & (S_IWGRP | S_IWOTH))) {
    return Error::text("refusing socket folder " + directory +
                       ": not a folder owned by this user and closed to others");
  }
  return {};
}

// The socket's file name: the pipe name's last part, which must name a file of its own.
Result<std::string> socketName(std::string_view pipeName) {
  const size_t slash = pipeName.find_last_of('\\');
  const std::string_view last = slash == std::string_view::npos ? pipeName : pipeName.substr(slash + 1);
  // A slash would make the name point into another folder, and a NUL would cut the path short in
  // the C calls. A name ending in "\wg7" becomes "wg7.sock".
  if (last.empty() || last == "." || last == ".." || last.find('/') != std::string_view::npos ||
      last.find('\0') != std::string_view::npos) {
    return Error::text("pipe name \"" + std::string(pipeName) + "\" has no usable last part");
  }
  return std::string(last) + ".sock";
}

}  // namespace

Result<std::unique_ptr<PipeListener>> UnixSocketPipes::listen(std::string_view name,
                                                              std::string_view securityDescriptor) {
  // Descriptor and name are parsed before the file system is touched, so bad input leaves no
  // folder or socket behind.
  auto users = allowedUsers(securityDescriptor);
  if (!users) return users.error();
  auto file = socketName(name);
  if (!file) return file.error();
  const std::string path = directory_ + "/" + *file;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal size is refused too, since the terminating NUL needs a byte: of Linux's 108, 107 are
  // left for the path.
  if (path.size() >= sizeof address.sun_path) return Error::text("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (mkdir(directory_.c_str(), 0755) < 0 && errno != EEXIST) return errnoError("mkdir", errno);
  if (Error error = checkDirectory(directory_)) return error;
  // A socket left by a run that did not end cleanly is replaced; any other file stays.
  struct stat existing{};
  // bind fails on a name that exists, whatever kind of file it is, so a file that is not a socket
  // makes this call fail.
  if (lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) unlink(path.c_str());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return errnoError("socket", errno);
  if (bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    return errnoError("bind", errno);
  }
  // Mode 0600 for this process's user; the other users granted access get an access-list entry
  // each, since the process may no longer be able to give the file away.
  if (chmod(path.c_str(), 0600) < 0) {
    // Saved first because unlink may overwrite errno.
    const int code = errno;
    unlink(path.c_str());
    return errnoError("chmod", code);
  }
  if (Error error = grantUsers(path, *users)) {
    unlink(path.c_str());
    return error;
  }
  if (::listen(socket.get(), SOMAXCONN) < 0) {
    const int code = errno;
    unlink(path.c_str());
    return errnoError("listen", code);
  }
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    unlink(path.c_str());
    return errnoError("eventfd", errno);
  }
  return std::unique_ptr<PipeListener>(
      std::make_unique<UnixListener>(std::move(socket), std::move(wake), path, std::move(*users)));
}

}  // namespace hl
