// adapterprep: creates one Wintun adapter and closes it again, so that Wintun installs its driver
// before the first tunnel needs it. Exit statuses are listed in the README.
#include <optional>
#include <string>
#include <string_view>

#include "platform/wintun_abi.h"
#include "base/utf.h"
#include "platform/dynamic_library.h"
#include "platform/standard_output.h"

namespace {

enum ExitStatus : int {
  kSuccess = 0,
  kLibraryNotLoadable = 1,
  kEntryPointMissing = 2,
  kAdapterCreationFailed = 3,
};

constexpr char kLibraryFileName[] = "wintun.dll";
constexpr wintun::Char kAdapterName[] = u"init_wintun";
constexpr wintun::Char kTunnelType[] = u"init_wintun";

// One "[c] message" line. Wintun may log from its own threads, so the line goes out in a single
// write to keep it whole and in order with the program's own lines.
void writeLine(char level, std::string_view message) {
  std::string line = "[";
  line += level;
  line += "] ";
  line += message;
  line += '\n';
  hl::writeStandardOutput(line);
}

char levelCharacter(wintun::LoggerLevel level) {
  switch (level) {
    case wintun::LoggerLevel::kInfo:
      return '+';
    case wintun::LoggerLevel::kWarning:
      return '-';
    case wintun::LoggerLevel::kError:
      return '!';
  }
  return ' ';
}

void logWintunMessage(wintun::LoggerLevel level, uint64_t /*timestamp*/,
                      const wintun::Char* message) noexcept {
  try {
    const std::u16string_view text = message ? std::u16string_view(message) : std::u16string_view();
    writeLine(levelCharacter(level), hl::utf16UnitsToUtf8(text));
  } catch (...) {
    // Nothing may unwind into Wintun; a line that cannot be formatted is dropped.
  }
}

struct WintunApi {
  wintun::SetLoggerFn setLogger;
  wintun::CreateAdapterFn createAdapter;
  wintun::CloseAdapterFn closeAdapter;
};

// The export's address as a function of type `Function`; null when the library lacks it.
template <class Function>
Function bind(const hl::DynamicLibrary& library, const char* name) {
  const hl::Result<void*> address = library.find(name);
  return address ? reinterpret_cast<Function>(*address) : nullptr;
}

std::optional<WintunApi> bindWintun(const hl::DynamicLibrary& library) {
  const WintunApi api{
      bind<wintun::SetLoggerFn>(library, "WintunSetLogger"),
      bind<wintun::CreateAdapterFn>(library, "WintunCreateAdapter"),
      bind<wintun::CloseAdapterFn>(library, "WintunCloseAdapter"),
  };
  if (!api.setLogger || !api.createAdapter || !api.closeAdapter) return std::nullopt;
  return api;
}

ExitStatus createAndCloseAdapter(const WintunApi& api) {
  api.setLogger(logWintunMessage);
  const wintun::AdapterHandle adapter = api.createAdapter(kAdapterName, kTunnelType, nullptr);
  if (!adapter) {
    writeLine('!', "WintunCreateAdapter failed");
    return kAdapterCreationFailed;
  }
  writeLine('+', "WinTun successfully initialized");
  api.closeAdapter(adapter);
  return kSuccess;
}

}  // namespace

int main() {
  const hl::Result<hl::DynamicLibrary> library = hl::DynamicLibrary::load(kLibraryFileName);
  if (!library) {
    writeLine('!', "LoadLibrary wintun.dll failed");
    return kLibraryNotLoadable;
  }
  const std::optional<WintunApi> api = bindWintun(*library);
  if (!api) {
    writeLine('!', "GetProcAddress wintun.dll failed");
    return kEntryPointMissing;
  }
  return createAndCloseAdapter(*api);
}
