/*
 * Writes dumps with the Linux dump writer and reads them back through the test parser, comparing
 * each field with what the request held. Each test builds a CrashDumpRequest by hand, so no
 * process has to crash. The cases cover a real context of the running thread, a made-up stack
 * pointer next to an unreadable page, and a request without a context.
 */
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/wardhook/crash/dump_reader.h"
#include "platform/linux/linux_crash_dump.h"

namespace hl {
namespace {

using crash_test::parse_dump;
using crash_test::read_file;

class CrashDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the name it chose in place of the X characters.
    char folder[] = "/tmp/crash_dump_test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/crash.dmp";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string folder_;
  std::string path_;
  LinuxCrashDump writer_;
};

TEST_F(CrashDumpTest, RecordsTheSignalTheRegistersAndTheStackAboveTheStackPointer) {
  // Lies in this frame, so above the stack pointer that getcontext records below.
  volatile unsigned char marker[64];
  for (unsigned i = 0; i < sizeof marker; ++i) marker[i] = static_cast<unsigned char>(0xa0 + i);
  ucontext_t context;
  ASSERT_EQ(getcontext(&context), 0);
  int thread_id = static_cast<int>(syscall(SYS_gettid));
  CrashDumpRequest request{SIGBUS, BUS_ADRERR, 0x1234, thread_id, &context};

  writer_.write(path_.c_str(), request);

  auto dump = parse_dump(read_file(path_));
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->version, 1u);
  EXPECT_EQ(dump->machine, 62u);
  EXPECT_EQ(dump->signal, SIGBUS);
  EXPECT_EQ(dump->code, BUS_ADRERR);
  EXPECT_EQ(dump->fault_address, 0x1234u);
  EXPECT_EQ(dump->process_id, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(dump->thread_id, static_cast<std::uint32_t>(thread_id));
  ASSERT_EQ(dump->registers.size(), static_cast<std::size_t>(NGREG));
  auto sp = static_cast<std::uint64_t>(context.uc_mcontext.gregs[REG_RSP]);
  EXPECT_EQ(dump->registers[REG_RSP], sp);
  EXPECT_EQ(dump->registers[REG_RIP],
            static_cast<std::uint64_t>(context.uc_mcontext.gregs[REG_RIP]));
  // The window reaches 256 bytes below the stack pointer and 16384 above it, 16640 in all.
  EXPECT_EQ(dump->window_start, sp - 256);
  ASSERT_EQ(dump->window.size(), 256u + 16384u);

  auto marker_at = reinterpret_cast<std::uintptr_t>(&marker[0]);
  ASSERT_GE(marker_at, sp);
  std::size_t offset = marker_at - dump->window_start;
  ASSERT_LE(offset + sizeof marker, dump->window.size());
  for (unsigned i = 0; i < sizeof marker; ++i)
    EXPECT_EQ(dump->window[offset + i], marker[i]) << "marker byte " << i;
  // Pieces follow page boundaries, not the start of the window, so page numbers are subtracted.
  // With a window from 0x1f00 and the marker at 0x2010 the offset is only 0x110, yet the marker
  // lies in piece 2 - 1 = 1.
  std::size_t piece = marker_at / 4096 - dump->window_start / 4096;
  ASSERT_LT(piece, dump->pieces_read.size());
  EXPECT_EQ(dump->pieces_read[piece], 1);
}

// With the stack pointer 256 bytes into the first page, the window starts exactly at that page.
// Its 16640 bytes cover four pages and 256 bytes of the fifth, hence five pieces.
TEST_F(CrashDumpTest, UnreadablePagesAreZeroFilledAndMarked) {
  // Five pages, the second one unreadable; the window starts at the first page.
  constexpr std::size_t kPage = 4096;
  auto* pages = static_cast<unsigned char*>(
      mmap(nullptr, 5 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  // The pages get 0x11, 0x22 and so on up to 0x55, so none of them can be mistaken for zero fill
  // or for another page.
  for (std::size_t page = 0; page < 5; ++page)
    std::memset(pages + page * kPage, static_cast<int>(0x11 * (page + 1)), kPage);
  ASSERT_EQ(mprotect(pages + kPage, kPage, PROT_NONE), 0);
  ucontext_t context{};
  context.uc_mcontext.gregs[REG_RSP] = reinterpret_cast<greg_t>(pages + 256);
  CrashDumpRequest request{SIGSEGV, SEGV_MAPERR, 0, 1, &context};

  writer_.write(path_.c_str(), request);
  auto dump = parse_dump(read_file(path_));
  // Unmapped before the first assertion on the dump, which may leave the test early; from here on
  // the pointer serves only as a number.
  munmap(pages, 5 * kPage);

  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->window_start, reinterpret_cast<std::uint64_t>(pages));
  EXPECT_EQ(dump->pieces_read, (std::vector<unsigned char>{1, 0, 1, 1, 1}));
  ASSERT_EQ(dump->window.size(), 256u + 16384u);
  for (std::size_t at = 0; at < dump->window.size(); ++at) {
    std::size_t page = at / kPage;
    unsigned char expected = page == 1 ? 0 : static_cast<unsigned char>(0x11 * (page + 1));
    ASSERT_EQ(dump->window[at], expected) << "window byte " << at;
  }
}

TEST_F(CrashDumpTest, WithoutAContextABareHeaderReplacesAnOlderLongerFile) {
  // The temporary stream closes at the end of this statement, so the long file is on disk before
  // the writer opens it.
  std::ofstream(path_) << std::string(100000, 'x');
  CrashDumpRequest request{0, 0, 0, 7, nullptr};

  writer_.write(path_.c_str(), request);

  auto dump = parse_dump(read_file(path_));  // the whole file, to its last byte
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->signal, 0);
  EXPECT_EQ(dump->thread_id, 7u);
  EXPECT_TRUE(dump->registers.empty());
  EXPECT_EQ(dump->window_start, 0u);
  EXPECT_TRUE(dump->window.empty());
  EXPECT_TRUE(dump->pieces_read.empty());
}

}  // namespace
}  // namespace hl
