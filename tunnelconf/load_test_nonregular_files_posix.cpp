/*
 * Makes two symlinks to devices and a FIFO in the test's directory, which the loader is expected
 * to refuse as not regular files.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tunnelconf/load_test_nonregular_files.h"

namespace hl {

const char* const kMissingFileText = "No such file or directory";

SpecialFiles makeSpecialFiles(const std::filesystem::path& dir) {
  const auto link = [&](const std::string& file, const std::filesystem::path& target) {
    std::filesystem::create_symlink(target, dir / file);
    return (dir / file).string();
  };
  const std::string fifo = (dir / "fifo.conf").string();
  // Opening a FIFO for reading blocks until a writer opens it, and none does here.
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  return {{{link("null.conf", "/dev/null"), "not a regular file"},
           {fifo, "not a regular file"},
           {link("zero.conf", "/dev/zero"), "not a regular file"}},
          nullptr};
}

}  // namespace hl
