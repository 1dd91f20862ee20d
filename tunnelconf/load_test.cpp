/*
 * Runs LoadTunnelConfig on real files, with only DPAPI simulated. The tests start from one small
 * valid configuration and vary its file name, protection, size or encoding, so that this alone
 * decides the outcome. Error messages are compared in full because they show which step refused
 * the file: the name, the read or the decryption.
 */
#include "tunnelconf/load.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/sim/sim_dpapi.h"
#include "tunnelconf/load_test_nonregular_files.h"
#include "tunnelconf/test_keys.h"

namespace hl {
namespace {

namespace fs = std::filesystem;

class LoadTunnelConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number and the test name keep tests that run at the same time out of each other's
    // folder, which TearDown deletes whole.
    dir_ = fs::temp_directory_path() /
           ("tunnelconf-" + std::to_string(std::random_device()()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& file, const std::vector<uint8_t>& bytes) {
    const fs::path path = dir_ / file;
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  std::string write(const std::string& file, const std::string& text) {
    return write(file, std::vector<uint8_t>(text.begin(), text.end()));
  }
  std::vector<uint8_t> protect(const std::string& text, std::string_view description) {
    return dpapi_.protect({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                          description);
  }

  const std::string text_ = std::string("[Interface]\nPrivateKey = ") + testing::kPrivateKey +
                            "\nAddress = 10.0.0.2/32\n";
  fs::path dir_;
  sim::SimDpapi dpapi_;
};

TEST_F(LoadTunnelConfigTest, PlainFile) {
  auto config = LoadTunnelConfig(write("office.conf", text_), Variant::kHushlink, dpapi_);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->name, "office");
  EXPECT_EQ(config->interface.addresses[0].text(), "10.0.0.2/32");
}

TEST_F(LoadTunnelConfigTest, EncryptedFileIsDecrypted) {
  auto config = LoadTunnelConfig(write("wg0.conf.dpapi", protect(text_, "wg0")),
                                 Variant::kCorelink, dpapi_);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->name, "wg0");
}

TEST_F(LoadTunnelConfigTest, EncryptedFileFailures) {
  // A second simulated instance stands for another computer: what it protects, dpapi_ cannot
  // decrypt.
  sim::SimDpapi otherMachine;
  const std::string foreign =
      write("a.conf.dpapi", otherMachine.protect({reinterpret_cast<const uint8_t*>(text_.data()),
                                                  text_.size()},
                                                 "a"));
  // The file names differ in more than case: a Windows folder does not tell wg0 from WG0.
  const struct {
    // The cases cover a different name, a name that differs only in case, plain text under the
    // encrypted suffix and data from the other machine.
    std::string path;
    std::string error;
  } cases[] = {
      {write("wg2.conf.dpapi", protect(text_, "wg1")), "input name does not match the stored name"},
      {write("WG0.conf.dpapi", protect(text_, "wg0")), "input name does not match the stored name"},
      {write("b.conf.dpapi", text_),
       "unable to decrypt DPAPI protected data: The data is invalid."},
      {foreign,
       "unable to decrypt DPAPI protected data: Key not valid for use in specified state."},
  };
  for (const auto& c : cases) {
    auto config = LoadTunnelConfig(c.path, Variant::kHushlink, dpapi_);
    ASSERT_FALSE(config) << c.path;
    EXPECT_EQ(config.error().message(), c.error);
  }
  // Case 3 is the foreign file. Adding the context text must not lose the system error code that
  // callers can test for.
  auto config = LoadTunnelConfig(cases[3].path, Variant::kHushlink, dpapi_);
  EXPECT_TRUE(config.error().hasCode(win::kCryptBadKeyState));
}

TEST_F(LoadTunnelConfigTest, PathAndReadErrors) {
  // This file does not exist, yet the error is about its name: the path is checked before anything
  // is opened, and the suffix must match in case.
  auto badName = LoadTunnelConfig((dir_ / "wg0.CONF").string(), Variant::kHushlink, dpapi_);
  EXPECT_EQ(badName.error().message(), "Path must end in either .conf.dpapi or .conf");
  const std::string missing = (dir_ / "missing.conf").string();
  auto unreadable = LoadTunnelConfig(missing, Variant::kHushlink, dpapi_);
  EXPECT_EQ(unreadable.error().message(), "open " + missing + ": " + kMissingFileText);
}

TEST_F(LoadTunnelConfigTest, RefusesFilesThatAreNotPlainOrTooLarge) {
  const SpecialFiles special = makeSpecialFiles(dir_);
  // A valid configuration padded with comments: the size alone decides.
  const auto padded = [&](size_t size) {
    std::string text = text_;
    // Adds comment lines of at most 100 bytes and ends exactly at the size: 250 missing bytes are
    // filled by 100, 100 and 50. The 1 taken off leaves room for the line break.
    while (text.size() < size)
      text += std::string(std::min<size_t>(99, size - text.size() - 1), '#') + "\n";
    return text;
  };
  // One byte over the limit of 1048576; the file at the end of this test has exactly that size and
  // must load.
  const std::string oversized = write("big.conf", padded((1 << 20) + 1));
  fs::create_directory(dir_ / "folder.conf");
  // Each case stops the test when it fails, so that a device that never ends is only read by a
  // loader that refuses the earlier ones.
  std::vector<RefusedFile> refused = {{oversized, "file is larger than 1048576 bytes"}};
  refused.insert(refused.end(), special.files.begin(), special.files.end());
  refused.push_back({(dir_ / "folder.conf").string(), "not a regular file"});
  for (const auto& c : refused) {
    auto config = LoadTunnelConfig(c.path, Variant::kHushlink, dpapi_);
    ASSERT_FALSE(config) << c.path;
    ASSERT_EQ(config.error().message(), "read " + c.path + ": " + c.error);
  }
  auto largest =
      LoadTunnelConfig(write("largest.conf", padded(1 << 20)), Variant::kHushlink, dpapi_);
  ASSERT_TRUE(largest) << largest.error().message();
  EXPECT_EQ(largest->interface.addresses.size(), 1u);
}

TEST_F(LoadTunnelConfigTest, Utf16LittleEndianFileWithMark) {
  std::vector<uint8_t> bytes = {0xFF, 0xFE};
  // Each ASCII character becomes its byte and a zero, so '[' is 5B 00. Nothing tells the loader
  // the encoding; it has to find it from the bytes.
  for (char c : text_) bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0});
  auto config = LoadTunnelConfig(write("u16.conf", bytes), Variant::kHushlink, dpapi_);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->interface.addresses.size(), 1u);
}

}  // namespace
}  // namespace hl
