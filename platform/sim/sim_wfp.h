// The WFP engine of the simulated machine: sessions, explicit transactions, providers, sublayers,
// filters and application identifiers. Objects added inside a transaction become visible to other
// sessions on commit and vanish on abort; a dynamic session's objects vanish when it closes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/sim_faults.h"
#include "platform/wfp.h"

namespace hl::sim {

class SimWfp final : public Wfp {
 public:
  // `faults` is shared with the rest of the machine; operations are the WFP function names.
  explicit SimWfp(SimFaults& faults) : faults_(faults) {}
  SimWfp(const SimWfp&) = delete;
  SimWfp& operator=(const SimWfp&) = delete;

  // The identifier WFP gives the executable at `path` ("C:\Dir\App.exe"): its lower-case NT path
  // "\device\harddiskvolume3\dir\app.exe" as NUL-terminated UTF-16LE. Fails with
  // ERROR_PATH_NOT_FOUND unless the path starts with a drive.
  static Result<std::vector<uint8_t>> appIdOf(std::string_view path);

  // Committed objects, in the order they were added (filters with their assigned keys).
  std::vector<WfpProvider> providers() const;
  std::vector<WfpSublayer> sublayers() const;
  std::vector<WfpFilter> filters() const;
  size_t openSessions() const;
  // Blocks handed out by getAppIdFromFileName and not yet freed.
  size_t outstandingMemory() const;
  // True when a committed permit filter of `layer` matches the executable at `path`.
  bool permitsApplication(WfpLayer layer, std::string_view path) const;
  // Ends the process that holds every open engine handle, as its exit would.
  void endProcess();
  SimFaults& faults() { return faults_; }
  // Open sessions and committed objects as canonical text, one object per line.
  std::string text() const;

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
  struct Engine {
    WfpSession record;
    uint32_t authnService = 0;
    bool inTransaction = false;
  };
  // Who added an object, and whether that session's transaction still holds it back.
  struct Ownership {
    WfpEngineHandle engine = 0;  // 0: outlives its session
    bool pending = false;
  };
  template <class T>
  struct Stored {
    T record;
    Ownership owner;
    uint64_t id = 0;
  };

  Error checkEngineLocked(WfpEngineHandle engine) const;
  Ownership newOwnershipLocked(WfpEngineHandle engine) const;
  // Applies `change` to the ownership of every object `engine` added.
  template <class Change>
  void forEachOwnedLocked(WfpEngineHandle engine, Change change);
  void dropLocked(WfpEngineHandle engine, bool pendingOnly);
  void closeLocked(WfpEngineHandle engine);

  mutable std::mutex mutex_;  // guards every field below
  std::map<WfpEngineHandle, Engine> engines_;
  std::vector<Stored<WfpProvider>> providers_;
  std::vector<Stored<WfpSublayer>> sublayers_;
  std::vector<Stored<WfpFilter>> filters_;
  std::map<uint64_t, size_t> memory_;  // allocation -> size
  WfpEngineHandle nextEngine_ = 1;
  uint64_t nextFilterId_ = 1;
  uint64_t nextMemory_ = 0x10000;
  uint64_t nextKey_ = 1;  // for keys WFP assigns
  SimFaults& faults_;
};

}  // namespace hl::sim
