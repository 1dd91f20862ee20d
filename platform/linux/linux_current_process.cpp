#include "platform/linux/linux_current_process.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/linux/errno_error.h"

namespace hl {

Result<std::string> LinuxCurrentProcess::executablePath() {
  // readlink truncates silently: a result that fills the buffer may be cut, so grow and ask again.
  for (size_t size = 256; size <= 65536; size *= 2) {
    std::vector<char> buffer(size);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return errnoError("readlink /proc/self/exe", errno);
    if (static_cast<size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<size_t>(length));
    }
  }
  return Error::system(win::kBufferOverflow);
}

}  // namespace hl
