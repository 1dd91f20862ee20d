/*
 * Dumps a crashed thread as a fixed header, its general registers and a window of its stack,
 * written in that order straight to the file. Each part goes out only if the one before it was
 * written whole, so a full disk leaves a file cut short. Stack memory that cannot be read does not
 * stop the dump: zeros take its place and a flag at the end marks the piece. The registers and the
 * stack pointer come from the captured context; without one, both the register count and the
 * window length are 0.
 */
#include "platform/linux/linux_crash_dump.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace hl {
namespace {

// Everything below runs inside a signal handler of a crashed process: only system calls, fixed
// buffers and stack variables. Memory goes to the file through the kernel (a raw write system
// call), so a page that is not mapped comes back as EFAULT instead of a second fault, and no
// sanitizer interceptor looks at stack bytes it has poisoned.

constexpr std::uint32_t kVersion = 1;
constexpr std::uintptr_t kBelowSp = 256;
constexpr std::uintptr_t kAboveSp = 16384;
// Every page size Linux uses is a multiple of this, so a piece never straddles two mappings.
constexpr std::uintptr_t kPiece = 4096;
// The window is 16640 bytes, four pieces and 256 bytes more. Unaligned ends can add two partial
// pieces: with sp 0x7010 it runs from 0x6f10 to 0xb010, which is 240 bytes, four full pieces and
// 16 bytes, so 6 in all.
constexpr std::size_t kMaxPieces = (kBelowSp + kAboveSp) / kPiece + 2;

// Written to the file as it lies in memory, so the order and sizes of the fields are the file
// format.
struct dump_header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t machine;
  std::int32_t signal;
  std::int32_t code;
  std::uint64_t fault_address;
  std::uint32_t process_id;
  std::uint32_t thread_id;
  std::uint32_t register_count;
  std::uint32_t zero;
};
static_assert(sizeof(dump_header) == 48, "the documented layout has no padding");

struct window_header {
  std::uint64_t start;
  std::uint32_t length;
  std::uint32_t pieces;
};
static_assert(sizeof(window_header) == 16);

#if defined(__x86_64__)
constexpr std::uint32_t kMachine = EM_X86_64;
constexpr std::uint32_t kRegisterCount = NGREG;
void copy_registers(const ucontext_t& context, std::uint64_t* out) {
  for (std::uint32_t i = 0; i < kRegisterCount; ++i)
    out[i] = static_cast<std::uint64_t>(context.uc_mcontext.gregs[i]);
}
std::uintptr_t stack_pointer(const ucontext_t& context) {
  return static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_RSP]);
}
#elif defined(__aarch64__)
constexpr std::uint32_t kMachine = EM_AARCH64;
// The 31 registers x0 to x30, then sp, pc and pstate.
constexpr std::uint32_t kRegisterCount = 34;
void copy_registers(const ucontext_t& context, std::uint64_t* out) {
  for (std::uint32_t i = 0; i < 31; ++i) out[i] = context.uc_mcontext.regs[i];
  out[31] = context.uc_mcontext.sp;
  out[32] = context.uc_mcontext.pc;
  out[33] = context.uc_mcontext.pstate;
}
std::uintptr_t stack_pointer(const ucontext_t& context) {
  return context.uc_mcontext.sp;
}
#else
#error "crash dumps know the registers of x86-64 and AArch64 only"
#endif

// Bytes written, short when the kernel refused (EFAULT for unreadable memory, a full disk).
std::size_t write_some(int fd, const void* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    long n = syscall(SYS_write, fd, static_cast<const char*>(data) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 also ends the loop, which would otherwise spin without progress.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void write_zeros(int fd, std::size_t size) {
  static const char zeros[kPiece] = {};
  while (size > 0) {
    std::size_t chunk = size < sizeof zeros ? size : sizeof zeros;
    if (write_some(fd, zeros, chunk) != chunk) return;
    size -= chunk;
  }
}

// Goes over the window twice: the piece count precedes the bytes in the file, so the pieces are
// counted first and copied second. Both loops must cut at the same addresses, or the count and the
// flags would not match the data.
void write_window(int fd, const ucontext_t* context) {
  window_header header{};
  if (context != nullptr) {
    std::uintptr_t sp = stack_pointer(*context);
    // Clamped at 0, since a corrupt stack pointer below 256 would wrap around.
    header.start = sp >= kBelowSp ? sp - kBelowSp : 0;
    header.length = static_cast<std::uint32_t>(kBelowSp + kAboveSp);
  }
  std::uintptr_t start = header.start;
  std::uintptr_t end = start + header.length;
  unsigned char readable[kMaxPieces] = {};
  std::uint32_t pieces = 0;
  for (std::uintptr_t at = start; at < end; ++pieces) {
    // The next 4 KiB boundary strictly above `at`: 0x6f10 gives 0x7000, and 0x7000 gives 0x8000,
    // so each step advances.
    std::uintptr_t next = (at / kPiece + 1) * kPiece;
    if (next > end) next = end;
    at = next;
  }
  header.pieces = pieces;
  if (write_some(fd, &header, sizeof header) != sizeof header) return;

  std::uint32_t piece = 0;
  for (std::uintptr_t at = start; at < end; ++piece) {
    std::uintptr_t next = (at / kPiece + 1) * kPiece;
    if (next > end) next = end;
    std::size_t size = next - at;
    std::size_t done = write_some(fd, reinterpret_cast<const void*>(at), size);
    // A piece read only in part counts as unreadable, though the bytes that were read stay in the
    // file.
    readable[piece] = done == size ? 1 : 0;
    // Padding to the full piece size keeps the following pieces and the flags at their expected
    // offsets.
    write_zeros(fd, size - done);
    at = next;
  }
  write_some(fd, readable, pieces);
}

}  // namespace

void LinuxCrashDump::write(const char* path, const CrashDumpRequest& request) noexcept {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const auto* context = static_cast<const ucontext_t*>(request.machineContext);

  dump_header header = {{'h', 'l', 'c', 'r', 'a', 's', 'h', '\0'},
                        kVersion,
                        kMachine,
                        request.signal,
                        request.code,
                        request.faultAddress,
                        static_cast<std::uint32_t>(getpid()),
                        static_cast<std::uint32_t>(request.threadId),
                        context != nullptr ? kRegisterCount : 0,
                        0};
  std::uint64_t registers[kRegisterCount] = {};
  if (context != nullptr) copy_registers(*context, registers);
  // With no context the register write has size 0 and returns 0, so the comparison holds and an
  // empty window header still follows.
  if (write_some(fd, &header, sizeof header) == sizeof header &&
      write_some(fd, registers, header.register_count * sizeof(std::uint64_t)) ==
          header.register_count * sizeof(std::uint64_t))
    write_window(fd, context);
  close(fd);
}

}  // namespace hl
