// The iphlpapi.dll double's change notifications and the exports only tests call.
#include <algorithm>
#include <cstring>

#include "tests/windows_doubles/iphlpapi/double_control.h"
#include "tests/windows_doubles/iphlpapi/double_state.h"

// Registers change callbacks, cancels them, and gives tests the controls that reset, inspect,
// break or provoke the simulated machine. A registration goes through registerCallback into the
// shared State, where raiseRoute and raiseInterface find it. Cancelling waits for running
// callbacks and moves the registration to the cancelled list, from which a test can still have it
// called. State's mutex is not recursive, so the functions here release it, or have not yet taken
// it, when they call enter, the raise functions or a callback.
#define DOUBLE_EXPORT extern "C" __declspec(dllexport)

using namespace iphlpapi_double;

namespace {

// The route flag is kept with the untyped callback pointer because it later decides which function
// type the pointer is cast back to.
NETIO_STATUS registerCallback(const char* function, ADDRESS_FAMILY family, bool route,
                              void* callback, void* context, BOOLEAN initial, HANDLE* handle) {
  const std::string line = std::string(function) + " family=" + std::to_string(family) +
                           " initial=" + (initial ? "yes" : "no");
  // enter takes the mutex itself, so it has to come before the lock below. On a fault nothing is
  // registered and *handle is left untouched.
  if (DWORD code = enter(function, line)) return code;
  State& s = state();
  std::lock_guard lock(s.mutex);
  *handle = reinterpret_cast<HANDLE>(s.nextHandle++);
  s.registrations[*handle] = Registration{route, family, callback, context};
  return NO_ERROR;
}

// Returns the size needed with the terminator, whether or not it copied. For a text of 5
// characters a size of 6 copies it; a size of 5 writes nothing and still returns 6, so a caller
// can ask first with a null buffer.
size_t copyOut(const std::string& text, char* buffer, size_t size) {
  if (buffer != nullptr && size > text.size()) std::memcpy(buffer, text.c_str(), text.size() + 1);
  return text.size() + 1;
}

}  // namespace

DOUBLE_EXPORT NETIO_STATUS WINAPI NotifyRouteChange2(ADDRESS_FAMILY family,
                                                     PIPFORWARD_CHANGE_CALLBACK callback,
                                                     PVOID context, BOOLEAN initial,
                                                     HANDLE* handle) {
  const NETIO_STATUS status = registerCallback("NotifyRouteChange2", family, true,
                                               reinterpret_cast<void*>(callback), context, initial,
                                               handle);
  // The null row stands for no particular route. raiseRoute joins its thread, so the initial
  // callback has finished, with *handle already set, before this function returns.
  if (status == NO_ERROR && initial) raiseRoute(nullptr, MibInitialNotification);
  return status;
}

DOUBLE_EXPORT NETIO_STATUS WINAPI NotifyIpInterfaceChange(ADDRESS_FAMILY family,
                                                          PIPINTERFACE_CHANGE_CALLBACK callback,
                                                          PVOID context, BOOLEAN initial,
                                                          HANDLE* handle) {
  return registerCallback("NotifyIpInterfaceChange", family, false,
                          reinterpret_cast<void*>(callback), context, initial, handle);
}

// Waits for the registration's callbacks in progress, as the system's cancellation does.
DOUBLE_EXPORT NETIO_STATUS WINAPI CancelMibChangeNotify2(HANDLE handle) {
  if (DWORD code = enter("CancelMibChangeNotify2", "CancelMibChangeNotify2")) return code;
  State& s = state();
  std::unique_lock lock(s.mutex);
  auto it = s.registrations.find(handle);
  if (it == s.registrations.end()) return ERROR_INVALID_HANDLE;
  // The wait releases the mutex, which raise needs to lower the running count. A callback that
  // cancelled its own registration would wait here for itself.
  s.callbacksDone.wait(lock, [&] { return it->second.running == 0; });
  s.cancelled.push_back(it->second);
  s.registrations.erase(it);
  return NO_ERROR;
}

// Live registrations, the cancelled list and the handle counter survive a reset, so handles
// already given out remain valid and new ones do not repeat them.
DOUBLE_EXPORT void WINAPI IphlpDoubleReset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.machine = initialMachine();
  s.record.clear();
  s.faults.clear();
  s.misbehaviour = {};
  s.adapterGrowthSoFar = 0;
}

DOUBLE_EXPORT size_t WINAPI IphlpDoubleRecord(char* buffer, size_t size) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::string text;
  for (const std::string& line : s.record) text += line + "\n";
  return copyOut(text, buffer, size);
}

DOUBLE_EXPORT size_t WINAPI IphlpDoubleState(char* buffer, size_t size) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return copyOut(machineText(s.machine), buffer, size);
}

// An nth of 1 fails the next call. A second request for the same function replaces the first.
DOUBLE_EXPORT void WINAPI IphlpDoubleFail(const char* function, unsigned nth, DWORD code) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.faults[function] = {nth, code};
}

DOUBLE_EXPORT void WINAPI IphlpDoubleRaiseRoute(const MIB_IPFORWARD_ROW2* row, int type) {
  raiseRoute(row, static_cast<MIB_NOTIFICATION_TYPE>(type));
}

// Unlike a route, the row is dereferenced here and must not be null.
DOUBLE_EXPORT void WINAPI IphlpDoubleRaiseInterface(const MIB_IPINTERFACE_ROW* row, int type) {
  raiseInterface(*row, static_cast<MIB_NOTIFICATION_TYPE>(type));
}

DOUBLE_EXPORT void WINAPI IphlpDoubleRaiseAfterCancel() {
  std::vector<Registration> cancelled;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Works on a copy so that the callbacks run without the mutex and may call back into the
    // double.
    cancelled = s.cancelled;
  }
  // Rows come from a fresh machine because the current one may have lost its routes or interfaces.
  MIB_IPFORWARD_ROW2 route = initialMachine().routes.front();
  MIB_IPINTERFACE_ROW ipInterface = initialMachine().interfaces.front();
  for (const Registration& r : cancelled) {
    if (r.route) {
      reinterpret_cast<PIPFORWARD_CHANGE_CALLBACK>(r.callback)(r.context, &route, MibAddInstance);
    } else {
      reinterpret_cast<PIPINTERFACE_CHANGE_CALLBACK>(r.callback)(r.context, &ipInterface,
                                                                MibParameterNotification);
    }
  }
}

DOUBLE_EXPORT long WINAPI IphlpDoubleOutstandingTables() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.outstandingTables;
}

DOUBLE_EXPORT void WINAPI IphlpDoubleMisbehave(unsigned extra, BOOL foreignRow, ULONG growth,
                                               BOOL strayPointer) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.misbehaviour = {extra, foreignRow != FALSE, growth, strayPointer != FALSE};
}

DOUBLE_EXPORT ULONG64 WINAPI IphlpDoubleJoinAdapter(const wchar_t* alias, const GUID* guid) {
  // A std::wstring cannot be built from a null pointer, so a null alias becomes an empty one.
  return joinAdapter(alias != nullptr ? alias : L"", guid);
}

DOUBLE_EXPORT void WINAPI IphlpDoubleLeaveAdapter(ULONG64 luid) {
  leaveAdapter(luid);
}
