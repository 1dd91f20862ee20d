// A WFP engine that writes every call, with its arguments and its outcome, as one line of text and
// then passes it on. The simulated machine's record of a firewall set-up is read against the
// record that a stand-in for fwpuclnt.dll writes of the same set-up, line by line.
#pragma once

#include <functional>
#include <string>

#include "platform/wfp.h"

namespace hl::sim {

class WfpCallRecord final : public Wfp {
 public:
  // `write` takes each line, without its line end; it must be thread-safe when the calls are.
  WfpCallRecord(Wfp& engine, std::function<void(const std::string&)> write)
      : engine_(engine), write_(std::move(write)) {}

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
  Wfp& engine_;
  const std::function<void(const std::string&)> write_;
};

}  // namespace hl::sim
