// The Windows Filtering Platform until this build has its backend: every call fails, naming it;
// nothing is ever allocated, so there is nothing to free.
#pragma once

#include "platform/wfp.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableWfp final : public Wfp {
 public:
  explicit UnavailableWfp(Log& log)
      : facility_(log, "The Windows Filtering Platform (fwpuclnt.dll)") {}

  Result<WfpEngineHandle> engineOpen(uint32_t, const WfpSession&) override {
    return facility_.error();
  }
  Error engineClose(WfpEngineHandle) override { return facility_.error(); }
  Error providerAdd(WfpEngineHandle, const WfpProvider&) override { return facility_.error(); }
  Error subLayerAdd(WfpEngineHandle, const WfpSublayer&) override { return facility_.error(); }
  Result<uint64_t> filterAdd(WfpEngineHandle, const WfpFilter&) override {
    return facility_.error();
  }
  Result<WfpByteBlob> getAppIdFromFileName(std::u16string_view) override {
    return facility_.error();
  }
  void freeMemory(uint64_t) override {}
  Error transactionBegin(WfpEngineHandle, uint32_t) override { return facility_.error(); }
  Error transactionCommit(WfpEngineHandle) override { return facility_.error(); }
  Error transactionAbort(WfpEngineHandle) override { return facility_.error(); }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
