// The module's Node-API functions are imported from "node.exe" with delayed binding. This hook
// binds them to whatever executable hosts the module (an application may embed Node.js under
// another file name): the pre-load notification for "node.exe" is answered with the host
// executable's own module; every other library and notification loads as usual.
#include <windows.h>

#include <delayimp.h>

namespace {

FARPROC WINAPI bind_to_host(unsigned notification, PDelayLoadInfo info) {
  if (notification == dliNotePreLoadLibrary && info != nullptr && info->szDll != nullptr &&
      lstrcmpiA(info->szDll, "node.exe") == 0) {
    return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
  }
  return nullptr;
}

}  // namespace

PfnDliHook __pfnDliNotifyHook2 = bind_to_host;
