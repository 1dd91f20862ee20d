// Loader backend for systems with the dynamic linker's dlopen family.
#include "adapterprep/library.h"

#include <dlfcn.h>

namespace adapterprep {

void LibraryUnloader::operator()(void* handle) const noexcept {
  dlclose(handle);
}

Library loadLibrary(const char* fileName) {
  // A bare file name makes dlopen use the loader's standard search path.
  return Library(dlopen(fileName, RTLD_NOW | RTLD_LOCAL));
}

void* findSymbol(const Library& library, const char* name) {
  return dlsym(library.get(), name);
}

}  // namespace adapterprep
