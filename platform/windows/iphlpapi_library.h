// iphlpapi.dll loaded at run time with its calls bound by name. The programs bind the system's
// library; tests bind the same table to a recording double loaded under its own name. Kept free
// of the system's headers, so that the machine's includers need none.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/dynamic_library.h"

namespace hl {

struct IphlpapiCalls;

class IphlpapiLibrary {
 public:
  // Loads `fileName` through the one run-time loader; a call it does not export stays null.
  static Result<IphlpapiLibrary> load(const std::string& fileName);
  // The system's iphlpapi.dll, from the system folder alone; where it cannot be loaded, every call is missing and fails with
  // ERROR_PROC_NOT_FOUND.
  static IphlpapiLibrary system();

  IphlpapiLibrary(IphlpapiLibrary&&) noexcept;
  IphlpapiLibrary& operator=(IphlpapiLibrary&&) noexcept;
  ~IphlpapiLibrary();

  const IphlpapiCalls& calls() const { return *calls_; }

 private:
  IphlpapiLibrary(std::optional<DynamicLibrary> library, std::unique_ptr<IphlpapiCalls> calls);
  static IphlpapiLibrary bound(DynamicLibrary library);

  std::optional<DynamicLibrary> library_;
  std::unique_ptr<IphlpapiCalls> calls_;
};

}  // namespace hl
