// The Windows Filtering Platform through fwpuclnt.dll, loaded from the system folder on the first
// call, each function bound by name on its own first call. Under Wine the system's fwpuclnt.dll is
// Wine's own, which ends the process on these calls: it is refused with an error instead, while
// any other fwpuclnt.dll in the system folder is called as the real one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dynamic_library.h"
#include "platform/library.h"
#include "platform/wfp.h"

namespace hl {

class WindowsWfp final : public Wfp {
 public:
  WindowsWfp();
  ~WindowsWfp() override;
  WindowsWfp(const WindowsWfp&) = delete;
  WindowsWfp& operator=(const WindowsWfp&) = delete;

  Result<WfpEngineHandle> engineOpen(uint32_t authnService, const WfpSession& session) override;
  Error engineClose(WfpEngineHandle engine) override;
  Error providerAdd(WfpEngineHandle engine, const WfpProvider& provider) override;
  Error subLayerAdd(WfpEngineHandle engine, const WfpSublayer& sublayer) override;
  Result<uint64_t> filterAdd(WfpEngineHandle engine, const WfpFilter& filter) override;
  Result<WfpByteBlob> getAppIdFromFileName(std::u16string_view fileName) override;
  void freeMemory(uint64_t memory) override;
  Error transactionBegin(WfpEngineHandle engine, uint32_t flags) override;
  Error transactionCommit(WfpEngineHandle engine) override;
  Error transactionAbort(WfpEngineHandle engine) override;

 private:
  // fwpuclnt.dll and the addresses of the functions bound so far.
  class Exports final : public LoadableLibrary {
   public:
    Error loadLibrary() override;
    Error getProcAddress(std::string_view function) override;
    void* address(std::string_view function) const;

   private:
    mutable std::mutex mutex_;  // guards addresses_; library_ is set once, under the loader's lock
    std::optional<DynamicLibrary> library_;
    std::map<std::string, void*, std::less<>> addresses_;
  };

  // The bound function `name`, of the type that fwpmu.h declares for it.
  template <class Function>
  Result<Function> bind(std::string_view name);

  Exports exports_;
  LazyLibrary library_;
};

}  // namespace hl
