// For tests: a fresh folder under /tmp, removed with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace hl {

struct TempFolder {
  TempFolder() {
    char pattern[] = "/tmp/hl-test-XXXXXX";  // mkdtemp replaces the Xs
    if (mkdtemp(pattern) != nullptr) path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string path;  // empty when the folder could not be made
};

}  // namespace hl
