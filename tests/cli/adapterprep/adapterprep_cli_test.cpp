// Runs the built adapterprep as a user would, with the loader's search path pointing at one
// wintun.dll double or at a folder without any, and checks its standard output, its exit status
// and the calls the double recorded.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/adapterprep/double_support.h"

extern char** environ;

namespace {

[[noreturn]] void throwSystemError(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnActions {
 public:
  SpawnActions() {
    if (const int err = posix_spawn_file_actions_init(&actions_))
      throw std::system_error(err, std::generic_category(), "posix_spawn_file_actions_init");
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// This process's environment with the loader path and the record file replaced.
std::vector<std::string> childEnvironment(const std::string& libraryDir,
                                          const std::string& recordPath) {
  const std::string loaderKey = "LD_LIBRARY_PATH=";
  const std::string recordKey = std::string(wintun_double::kRecordVariable) + "=";
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with(loaderKey) && !text.starts_with(recordKey)) entries.emplace_back(text);
  }
  entries.push_back(loaderKey + libraryDir);
  entries.push_back(recordKey + recordPath);
  return entries;
}

std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return out;
    if (n < 0 && errno != EINTR) throwSystemError("read");
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
  }
}

struct ProgramRun {
  std::string output;
  int exitStatus;
};

ProgramRun runAdapterPrep(const std::string& libraryDir, const std::string& recordPath) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throwSystemError("pipe2");
  FileDescriptor readEnd(pipeEnds[0]);
  FileDescriptor writeEnd(pipeEnds[1]);

  SpawnActions actions;
  if (const int err = posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1))
    throw std::system_error(err, std::generic_category(), "posix_spawn_file_actions_adddup2");

  std::vector<std::string> environment = childEnvironment(libraryDir, recordPath);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = ADAPTERPREP_PATH;
  char* argv[] = {program.data(), nullptr};

  pid_t pid;
  if (const int err = posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv, envp.data()))
    throw std::system_error(err, std::generic_category(), "posix_spawn");
  writeEnd.reset();  // so that the read ends when the program exits
  ProgramRun run{readAll(readEnd.get()), -1};

  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throwSystemError("waitpid");
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  return run;
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

struct Case {
  const char* name;
  const char* libraryDir;
  int exitStatus;
  std::vector<std::string> output;
  std::vector<std::string> calls;  // as the double recorded them, in order
};

// Names the case in test output instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const std::string kCreateCall = "WintunCreateAdapter name=init_wintun type=init_wintun guid=null";

const Case kCases[] = {
    {"no_library", NO_LIBRARY_DIR, 1, {"[!] LoadLibrary wintun.dll failed"}, {}},
    {"no_logger_entry", LOGGERLESS_DIR, 2, {"[!] GetProcAddress wintun.dll failed"}, {}},
    {"adapter_created",
     SUCCEEDING_DIR,
     0,
     {"[+] Creating adapter caf\u00e9 \U0001D11E", "[-] Driver not installed yet",
      "[!] Retrying after a transient error", "[ ] Message of an unknown level",
      "[+] WinTun successfully initialized", "[+] Removing adapter"},
     {"WintunSetLogger callback=set", kCreateCall, "WintunCloseAdapter handle=created"}},
    {"adapter_creation_failed",
     FAILING_DIR,
     3,
     {"[!] Failed to install the driver", "[!] WintunCreateAdapter failed"},
     {"WintunSetLogger callback=set", kCreateCall}},
};

class AdapterPrepRun : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "adapterprep.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_P(AdapterPrepRun, PrintsItsLinesAndMakesTheExpectedCalls) {
  const Case& c = GetParam();
  const std::filesystem::path record = dir_ / "calls";
  const ProgramRun run = runAdapterPrep(c.libraryDir, record.string());
  EXPECT_EQ(run.output, joinLines(c.output));
  EXPECT_EQ(run.exitStatus, c.exitStatus);
  EXPECT_EQ(readLines(record), c.calls);
}

INSTANTIATE_TEST_SUITE_P(adapterprep, AdapterPrepRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
