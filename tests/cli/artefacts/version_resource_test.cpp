// The Windows deliverables as a user receives them: the version resource that Explorer's
// properties show, read back through the project's own file-version backend, and the application
// manifest the loader reads.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/windows/windows_file_version.h"

namespace hl {
namespace {

struct Deliverable {
  std::string path;
  std::string fileName;
  std::string description;
  uint32_t fileType;  // VFT_APP or VFT_DLL
  WORD manifestId;    // 1 for a program, 2 for a library
};

const Deliverable kDeliverables[] = {
    {HUSHLINK_PATH, "hushlink.exe", HUSHLINK_DESCRIPTION, VFT_APP, 1},
    {CORELINK_PATH, "corelink.exe", CORELINK_DESCRIPTION, VFT_APP, 1},
    {ADAPTERPREP_PATH, "adapterprep.exe", ADAPTERPREP_DESCRIPTION, VFT_APP, 1},
    {WARDHOOK_PATH, "wardhook.node", WARDHOOK_DESCRIPTION, VFT_DLL, 2},
};

// The version as the fixed part of the resource holds it: 16 bits each, the last one 0.
constexpr uint32_t kVersionMs = (PROJECT_VERSION_MAJOR << 16) | PROJECT_VERSION_MINOR;
constexpr uint32_t kVersionLs = PROJECT_VERSION_PATCH << 16;

uint32_t read32(std::span<const uint8_t> bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// A string value of the U.S. English Unicode table, without its terminator.
std::string stringValue(FileVersionInfo& versions, std::span<const uint8_t> block,
                        const std::string& name) {
  const auto value = versions.verQueryValue(block, "\\StringFileInfo\\040904B0\\" + name);
  if (!value) return "<" + value.error().message() + ">";
  std::u16string text(value->size() / 2, u'\0');
  std::memcpy(text.data(), value->data(), text.size() * 2);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return std::string(text.begin(), text.end());  // the values are ASCII
}

TEST(ShippedArtefacts, CarryTheProjectsVersionResource) {
  WindowsFileVersionInfo versions;
  for (const Deliverable& file : kDeliverables) {
    SCOPED_TRACE(file.fileName);
    const auto size = versions.getFileVersionInfoSize(file.path);
    ASSERT_TRUE(size) << size.error().message();
    std::vector<uint8_t> block(*size);
    const Error read = versions.getFileVersionInfo(file.path, block);
    ASSERT_FALSE(read) << read.message();

    const auto fixed = versions.verQueryValue(block, "\\");
    ASSERT_TRUE(fixed) << fixed.error().message();
    ASSERT_EQ(fixed->size(), sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(read32(*fixed, offsetof(VS_FIXEDFILEINFO, dwSignature)), 0xFEEF04BDu);
    EXPECT_EQ(read32(*fixed, offsetof(VS_FIXEDFILEINFO, dwFileVersionMS)), kVersionMs);
    EXPECT_EQ(read32(*fixed, offsetof(VS_FIXEDFILEINFO, dwFileVersionLS)), kVersionLs);
    EXPECT_EQ(read32(*fixed, offsetof(VS_FIXEDFILEINFO, dwProductVersionMS)), kVersionMs);
    EXPECT_EQ(read32(*fixed, offsetof(VS_FIXEDFILEINFO, dwProductVersionLS)), kVersionLs);
    EXPECT_EQ(read32(*fixed, offsetof(VS_FIXEDFILEINFO, dwFileType)), file.fileType);

    EXPECT_EQ(stringValue(versions, block, "ProductName"), "HushLink");
    EXPECT_EQ(stringValue(versions, block, "ProductVersion"), PROJECT_VERSION);
    EXPECT_EQ(stringValue(versions, block, "FileVersion"), PROJECT_VERSION);
    EXPECT_EQ(stringValue(versions, block, "FileDescription"), file.description);
    EXPECT_EQ(stringValue(versions, block, "OriginalFilename"), file.fileName);
  }
}

std::string fileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The manifest resource as the loader finds it, or "" without one.
std::string embeddedManifest(const std::string& path, WORD id) {
  const std::wstring widePath(path.begin(), path.end());  // the build's paths are ASCII
  HMODULE image = LoadLibraryExW(widePath.c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (image == nullptr) {
    ADD_FAILURE() << "LoadLibraryExW " << path << ": " << GetLastError();
    return "";
  }
  std::string text;
  HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  HGLOBAL loaded = found != nullptr ? LoadResource(image, found) : nullptr;
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes != nullptr) text.assign(static_cast<const char*>(bytes), SizeofResource(image, found));
  FreeLibrary(image);
  return text;
}

TEST(ShippedArtefacts, CarryTheApplicationManifest) {
  const std::string manifest = fileText(MANIFEST_PATH);
  // What the manifest must say: Windows 10 and 11, long paths, no elevation of its own.
  EXPECT_NE(manifest.find(R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)"),
            std::string::npos);
  EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos);
  EXPECT_NE(manifest.find(R"(<requestedExecutionLevel level="asInvoker")"), std::string::npos);
  for (const Deliverable& file : kDeliverables) {
    EXPECT_EQ(embeddedManifest(file.path, file.manifestId), manifest) << file.fileName;
  }
}

}  // namespace
}  // namespace hl
