// Instances of named pipes as this program makes them: byte streams for overlapped I/O, local
// clients only.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace hl {

// CreateNamedPipeW with `openMode` (access and FILE_FLAG_FIRST_PIPE_INSTANCE, if wanted) plus
// FILE_FLAG_OVERLAPPED.
inline Result<UniqueHandle> createPipeInstance(const std::wstring& name, DWORD openMode,
                                               DWORD maxInstances, DWORD outBuffer,
                                               DWORD inBuffer, SECURITY_ATTRIBUTES* attributes) {
  const DWORD pipeMode =
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  HANDLE pipe = CreateNamedPipeW(name.c_str(), openMode | FILE_FLAG_OVERLAPPED, pipeMode,
                                 maxInstances, outBuffer, inBuffer, 0, attributes);
  if (pipe == INVALID_HANDLE_VALUE) return lastError("CreateNamedPipeW " + utf8Text(name));
  return UniqueHandle(pipe);
}

}  // namespace hl
