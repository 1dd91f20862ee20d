// Run-time loading of a shared library through the platform's standard search.
#pragma once

#include <memory>

namespace adapterprep {

struct LibraryUnloader {
  void operator()(void* handle) const noexcept;
};

// Owns a loaded library; unloads it when destroyed.
using Library = std::unique_ptr<void, LibraryUnloader>;

// Empty when no library of that file name can be loaded.
Library loadLibrary(const char* fileName);

// The address of the named export, or nullptr when the library has none.
void* findSymbol(const Library& library, const char* name);

}  // namespace adapterprep
