// The Windows system folder (GetSystemDirectoryW), whose length has no fixed bound.
#pragma once

#include <string>

#include "base/error.h"

namespace hl {

Result<std::wstring> systemFolder();

}  // namespace hl
