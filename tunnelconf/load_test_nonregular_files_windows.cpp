#include <windows.h>

#include <gtest/gtest.h>

#include "tunnelconf/load_test_nonregular_files.h"

namespace hl {

const char* const kMissingFileText = "The system cannot find the file specified.";

// A named pipe whose name ends like a configuration file: opening it connects, and a read would
// wait for a writer that never comes.
SpecialFiles makeSpecialFiles(const std::filesystem::path&) {
  const std::string name =
      "\\\\.\\pipe\\hushlink-load-test-" + std::to_string(GetCurrentProcessId()) + ".conf";
  HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND,
                                 PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
                                 4096, 0, nullptr);
  EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  return {{{name, "not a regular file"}},
          std::shared_ptr<void>(pipe, [](void* handle) { CloseHandle(handle); })};
}

}  // namespace hl
