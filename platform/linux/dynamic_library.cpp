// Run-time libraries through the dynamic linker. As on Windows, the program's own folder is
// searched first, then the linker's standard search; a failure carries the Windows codes the
// port promises, since dlerror's text is not a code.
#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace hl {
namespace {

std::filesystem::path programFolder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : program.parent_path();
}

void* open(const std::string& path) {
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

void DynamicLibrary::Unloader::operator()(void* handle) const noexcept {
  dlclose(handle);
}

Result<DynamicLibrary> DynamicLibrary::load(const std::string& fileName) {
  if (fileName.find('/') != std::string::npos) return Error::system(win::kInvalidParameter);
  const std::filesystem::path beside = programFolder() / fileName;
  void* handle = beside.has_parent_path() ? open(beside.string()) : nullptr;
  if (!handle) handle = open(fileName);
  if (!handle) return Error::system(win::kModNotFound);
  return DynamicLibrary(handle);
}

Result<DynamicLibrary> DynamicLibrary::loadFromSystemFolder(const std::string& fileName) {
  if (fileName.find('/') != std::string::npos) return Error::system(win::kInvalidParameter);
  void* handle = open(fileName);
  if (!handle) return Error::system(win::kModNotFound);
  return DynamicLibrary(handle);
}

Result<void*> DynamicLibrary::find(const std::string& name) const {
  void* address = dlsym(handle_.get(), name.c_str());
  if (!address) return Error::system(win::kProcNotFound);
  return address;
}

}  // namespace hl
