/*
 * Serves a kernel module list and file version blocks as raw bytes, so that callers parse them as
 * they would the system's. Each query first asks the fault table for an injected error, then
 * builds its bytes afresh from the stored paths or versions. Version data is read in three steps:
 * get the size, fill a block, then locate the fixed value inside that block. The last step works
 * on the caller's bytes alone and needs no lock.
 */
#include "platform/sim/sim_system_files.h"

#include <algorithm>
#include <cstring>

namespace hl {
namespace {

constexpr uint32_t kStatusInvalidInfoClass = 0xC0000003;
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr size_t kFixedInfoSize = 52;
// VS_VERSIONINFO: three 16-bit fields, the key "VS_VERSION_INFO" in UTF-16 with its terminator,
// padding to 32 bits, then the VS_FIXEDFILEINFO value.
constexpr char16_t kVersionKey[] = u"VS_VERSION_INFO";
constexpr size_t kKeyAt = 6;
// The key starts at 6 and takes 16 two-byte units with its terminator, ending at 38; padding to a
// multiple of four gives 40.
constexpr size_t kValueAt = 40;
constexpr size_t kBlockSize = kValueAt + kFixedInfoSize;

// Copying through memcpy allows offsets that are not aligned for the type; values are stored in
// the host's byte order.
void put16(uint8_t* at, uint16_t value) { std::memcpy(at, &value, 2); }
void put32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }
uint16_t get16(const uint8_t* at) {
  uint16_t value;
  std::memcpy(&value, at, 2);
  return value;
}

std::vector<uint8_t> versionBlock(uint64_t version) {
  std::vector<uint8_t> block(kBlockSize, 0);
  put16(&block[0], static_cast<uint16_t>(kBlockSize));
  put16(&block[2], static_cast<uint16_t>(kFixedInfoSize));
  put16(&block[4], 0);
  // The loop stops before the terminator, which the zero-filled block already supplies.
  for (size_t i = 0; kVersionKey[i] != 0; ++i) put16(&block[kKeyAt + 2 * i], kVersionKey[i]);
  uint8_t* fixed = &block[kValueAt];
  put32(fixed + 0, kFixedInfoSignature);
  put32(fixed + 4, 0x00010000);
  // The upper half goes first: 0x000A000000000001 is written as 0x000A0000, then 0x00000001.
  put32(fixed + 8, static_cast<uint32_t>(version >> 32));  // file version, most significant
  put32(fixed + 12, static_cast<uint32_t>(version));       // and least significant
  put32(fixed + 16, static_cast<uint32_t>(version >> 32));  // product version
  put32(fixed + 20, static_cast<uint32_t>(version));
  return block;
}

}  // namespace

SimSystemFiles::SimSystemFiles(SimFaults& faults) : faults_(faults) {
  modules_ = {R"(\SystemRoot\system32\ntoskrnl.exe)", R"(\SystemRoot\System32\drivers\e1i68x64.sys)"};
}

void SimSystemFiles::addModule(const std::string& fullPath) {
  std::lock_guard lock(mutex_);
  modules_.push_back(fullPath);
}

void SimSystemFiles::setModuleListBytes(std::optional<std::vector<uint8_t>> bytes) {
  std::lock_guard lock(mutex_);
  moduleListBytes_ = std::move(bytes);
}

void SimSystemFiles::setFileVersion(const std::string& path, uint64_t version) {
  std::lock_guard lock(mutex_);
  versions_[path] = version;
}

std::vector<uint8_t> SimSystemFiles::moduleListLocked() const {
  // Bytes set by a test are returned verbatim, with no check, so a malformed list can reach the
  // caller.
  if (moduleListBytes_) return *moduleListBytes_;
  std::vector<uint8_t> list(module_list::kModulesAt + module_list::kRecordSize * modules_.size(), 0);
  put32(&list[0], static_cast<uint32_t>(modules_.size()));
  for (size_t i = 0; i < modules_.size(); ++i) {
    uint8_t* record = &list[module_list::kModulesAt + module_list::kRecordSize * i];
    const std::string& path = modules_[i];
    // A path that is too long is cut one byte short of the field, so the zero fill always leaves a
    // terminator.
    const size_t length = std::min(path.size(), module_list::kFullPathSize - 1);
    std::memcpy(record + module_list::kFullPathAt, path.data(), length);
    // The search covers only the part that was stored, so the offset cannot point past it. For
    // \SystemRoot\system32\ntoskrnl.exe the last backslash is at 20 and the file name offset is
    // 21; a path without a backslash gets 0.
    const size_t slash = path.substr(0, length).find_last_of('\\');
    put16(record + module_list::kFileNameOffsetAt,
          static_cast<uint16_t>(slash == std::string::npos ? 0 : slash + 1));
  }
  return list;
}

uint32_t SimSystemFiles::ntQuerySystemInformation(uint32_t infoClass, std::span<uint8_t> buffer,
                                                  uint32_t& returnLength) {
  if (auto code = faults_.onCall("NtQuerySystemInformation")) return *code;
  if (infoClass != kSystemModuleInformation) return kStatusInvalidInfoClass;
  std::lock_guard lock(mutex_);
  const std::vector<uint8_t> list = moduleListLocked();
  // The length is set before the size check so that a caller with a short or empty buffer learns
  // how much to allocate. A module added between two calls can make the second one fall short
  // again.
  returnLength = static_cast<uint32_t>(list.size());
  if (buffer.size() < list.size()) return kStatusInfoLengthMismatch;
  std::copy(list.begin(), list.end(), buffer.begin());
  return kStatusSuccess;
}

Result<uint32_t> SimSystemFiles::getFileVersionInfoSize(const std::string& path) {
  if (auto code = faults_.onCall("GetFileVersionInfoSize")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  // Paths match exactly, including letter case, and even the modules listed by default have no
  // version until one is set.
  if (!versions_.contains(path)) return Error::system(win::kFileNotFound);
  return static_cast<uint32_t>(kBlockSize);
}

Error SimSystemFiles::getFileVersionInfo(const std::string& path, std::span<uint8_t> block) {
  if (auto code = faults_.onCall("GetFileVersionInfo")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  auto it = versions_.find(path);
  if (it == versions_.end()) return Error::system(win::kFileNotFound);
  const std::vector<uint8_t> bytes = versionBlock(it->second);
  if (block.size() < bytes.size()) return Error::system(win::kInsufficientBuffer);
  std::copy(bytes.begin(), bytes.end(), block.begin());
  return {};
}

Result<std::span<const uint8_t>> SimSystemFiles::verQueryValue(std::span<const uint8_t> block,
                                                               const std::string& subBlock) {
  if (auto code = faults_.onCall("VerQueryValue")) return Error::system(*code);
  // Only the root block is supported. The size check also keeps the two header reads below within
  // the block.
  if (subBlock != "\\" || block.size() < kValueAt) return Error::system(win::kNotFound);
  const size_t length = get16(&block[0]);
  const size_t valueLength = get16(&block[2]);
  // Both lengths come from the block itself, so they are checked before use: the standard block
  // passes with 92 bytes in all and 40 + 52 = 92.
  if (length > block.size() || kValueAt + valueLength > length) {
    return Error::system(win::kInvalidData);
  }
  // The result is a view into the caller's block and is valid only as long as that block is.
  return block.subspan(kValueAt, valueLength);
}

}  // namespace hl
