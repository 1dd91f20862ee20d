// A stand-in for the system's fwpuclnt.dll, for tests only: the simulated machine's WFP engine
// behind the real functions' ABI. Every call is written as a line with its decoded arguments and
// its outcome, the engine's state is written after each, and a call can be made to fail on its
// nth use. It is loaded afresh by each test, so its state starts empty; its unloading ends the
// dynamic sessions, as the end of the process would.
// Winsock first, then windows.h, then the WFP header, which needs both.
#include <winsock2.h>

#include <windows.h>

#include <fwpmu.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "platform/sim/sim_wfp.h"
#include "platform/sim/wfp_call_record.h"
#include "platform/windows/wide_text.h"
#include "tests/windows_doubles/fault_entries.h"
#include "tests/windows_doubles/fwpuclnt/double_settings.h"
#include "tests/windows_doubles/fwpuclnt/fwpm_records.h"

namespace fwpuclnt_double {
namespace {

std::string environment(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD length = GetEnvironmentVariableW(name, value, std::size(value));
  return length == 0 || length >= std::size(value) ? std::string()
                                                   : hl::utf8Text(std::wstring_view(value, length));
}

void writeFile(const std::string& path, const char* mode, const std::string& text) {
  if (path.empty()) return;
  std::FILE* file = std::fopen(path.c_str(), mode);
  if (!file) return;
  std::fputs(text.c_str(), file);
  std::fclose(file);
}

void injectFaults(hl::SimFaults& faults, const std::string& entries) {
  for (const driver_double::FaultEntry& fault : driver_double::faultEntries(entries, "fwpuclnt")) {
    faults.inject(fault.function, static_cast<int>(fault.nth), fault.code);
  }
}

class Double {
 public:
  Double()
      : recordPath_(environment(kRecordVariable)),
        statePath_(environment(kStateVariable)),
        record_(engine_,
                [this](const std::string& line) { writeFile(recordPath_, "ab", line + "\n"); }) {
    injectFaults(faults_, environment(kFaultsVariable));
  }
  // Unloading stands for the end of the process, which takes a dynamic session's objects along.
  ~Double() {
    engine_.endProcess();
    writeState();
  }

  hl::Wfp& engine() { return record_; }

  // A call the stand-in refused before it reached the engine.
  DWORD refuse(const char* function, const hl::Error& reason) {
    writeFile(recordPath_, "ab", std::string(function) + " refused: " + reason.message() + "\n");
    return ERROR_INVALID_PARAMETER;
  }

  DWORD status(const hl::Error& err) {
    writeState();
    return err ? err.code().value_or(ERROR_GEN_FAILURE) : ERROR_SUCCESS;
  }

  // The identifier the engine gave, in one block with its bytes, as WFP hands it out.
  FWP_BYTE_BLOB* allocate(const hl::WfpByteBlob& blob) {
    auto* out = static_cast<FWP_BYTE_BLOB*>(std::malloc(sizeof(FWP_BYTE_BLOB) + blob.data.size()));
    if (out == nullptr) return nullptr;
    out->size = static_cast<UINT32>(blob.data.size());
    out->data = reinterpret_cast<UINT8*>(out + 1);
    std::memcpy(out->data, blob.data.data(), blob.data.size());
    std::lock_guard lock(mutex_);
    memory_[out] = blob.memory;
    return out;
  }

  void release(void* block) {
    uint64_t memory = 0;
    {
      std::lock_guard lock(mutex_);
      auto found = memory_.find(block);
      if (found == memory_.end()) {
        // Freeing twice, or memory WFP never gave out, corrupts the heap on Windows.
        std::fprintf(stderr, "fwpuclnt double: FwpmFreeMemory0 of unknown memory\n");
        std::abort();
      }
      memory = found->second;
      memory_.erase(found);
    }
    std::free(block);
    record_.freeMemory(memory);
    writeState();
  }

 private:
  void writeState() {
    writeFile(statePath_, "wb",
              engine_.text() + "memory outstanding=" + std::to_string(engine_.outstandingMemory()) +
                  "\n");
  }

  const std::string recordPath_;
  const std::string statePath_;
  hl::SimFaults faults_;
  hl::sim::SimWfp engine_{faults_};
  hl::sim::WfpCallRecord record_;
  std::mutex mutex_;                  // guards memory_
  std::map<void*, uint64_t> memory_;  // block handed out -> the engine's allocation
};

Double& instance() {
  static Double stand_in;
  return stand_in;
}

hl::WfpEngineHandle engineOf(HANDLE handle) {
  return reinterpret_cast<uintptr_t>(handle);
}

// Nothing may unwind into the caller, which is C.
template <class Call>
DWORD guarded(Call call) {
  try {
    return call(instance());
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace
}  // namespace fwpuclnt_double

using fwpuclnt_double::Double;
using fwpuclnt_double::engineOf;
using fwpuclnt_double::guarded;

DWORD WINAPI FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService,
                             SEC_WINNT_AUTH_IDENTITY_W* authIdentity, const FWPM_SESSION0* session,
                             HANDLE* engineHandle) {
  return guarded([&](Double& d) {
    if (serverName != nullptr || authIdentity != nullptr || engineHandle == nullptr) {
      return d.refuse("FwpmEngineOpen0", hl::Error::text("server, identity or no handle"));
    }
    hl::Result<hl::WfpSession> record = fwpuclnt_double::readSession(session);
    if (!record) return d.refuse("FwpmEngineOpen0", record.error());
    hl::Result<hl::WfpEngineHandle> engine = d.engine().engineOpen(authnService, *record);
    if (engine) *engineHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(*engine));
    return d.status(engine ? hl::Error() : engine.error());
  });
}

DWORD WINAPI FwpmEngineClose0(HANDLE engineHandle) {
  return guarded(
      [&](Double& d) { return d.status(d.engine().engineClose(engineOf(engineHandle))); });
}

DWORD WINAPI FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider,
                              PSECURITY_DESCRIPTOR sd) {
  return guarded([&](Double& d) {
    if (sd != nullptr) return d.refuse("FwpmProviderAdd0", hl::Error::text("security descriptor"));
    hl::Result<hl::WfpProvider> record = fwpuclnt_double::readProvider(provider);
    if (!record) return d.refuse("FwpmProviderAdd0", record.error());
    return d.status(d.engine().providerAdd(engineOf(engineHandle), *record));
  });
}

DWORD WINAPI FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer,
                              PSECURITY_DESCRIPTOR sd) {
  return guarded([&](Double& d) {
    if (sd != nullptr) return d.refuse("FwpmSubLayerAdd0", hl::Error::text("security descriptor"));
    hl::Result<hl::WfpSublayer> record = fwpuclnt_double::readSublayer(subLayer);
    if (!record) return d.refuse("FwpmSubLayerAdd0", record.error());
    return d.status(d.engine().subLayerAdd(engineOf(engineHandle), *record));
  });
}

DWORD WINAPI FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter,
                            PSECURITY_DESCRIPTOR sd, UINT64* id) {
  return guarded([&](Double& d) {
    if (sd != nullptr) return d.refuse("FwpmFilterAdd0", hl::Error::text("security descriptor"));
    hl::Result<hl::WfpFilter> record = fwpuclnt_double::readFilter(filter);
    if (!record) return d.refuse("FwpmFilterAdd0", record.error());
    hl::Result<uint64_t> added = d.engine().filterAdd(engineOf(engineHandle), *record);
    if (added && id != nullptr) *id = *added;
    return d.status(added ? hl::Error() : added.error());
  });
}

DWORD WINAPI FwpmGetAppIdFromFileName0(const wchar_t* fileName, FWP_BYTE_BLOB** appId) {
  return guarded([&](Double& d) {
    hl::Result<std::u16string> name = fwpuclnt_double::readText(fileName);
    if (!name || appId == nullptr) {
      return d.refuse("FwpmGetAppIdFromFileName0", hl::Error::text("no file name or no result"));
    }
    hl::Result<hl::WfpByteBlob> blob = d.engine().getAppIdFromFileName(*name);
    if (!blob) return d.status(blob.error());
    *appId = d.allocate(*blob);
    if (*appId == nullptr) {
      d.engine().freeMemory(blob->memory);
      return d.status(hl::Error::system(ERROR_NOT_ENOUGH_MEMORY));
    }
    return d.status({});
  });
}

void WINAPI FwpmFreeMemory0(void** p) {
  if (p == nullptr || *p == nullptr) return;
  guarded([&](Double& d) {
    d.release(*p);
    *p = nullptr;
    return DWORD{ERROR_SUCCESS};
  });
}

DWORD WINAPI FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
  return guarded([&](Double& d) {
    return d.status(d.engine().transactionBegin(engineOf(engineHandle), flags));
  });
}

DWORD WINAPI FwpmTransactionCommit0(HANDLE engineHandle) {
  return guarded(
      [&](Double& d) { return d.status(d.engine().transactionCommit(engineOf(engineHandle))); });
}

DWORD WINAPI FwpmTransactionAbort0(HANDLE engineHandle) {
  return guarded(
      [&](Double& d) { return d.status(d.engine().transactionAbort(engineOf(engineHandle))); });
}
