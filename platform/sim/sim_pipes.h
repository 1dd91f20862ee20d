// Named pipes of the simulated machine: a test connects to a listening pipe by name and gets the
// client end of a fresh instance.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/pipe.h"
#include "platform/sim/sim_faults.h"

namespace hl {

// Who opens a pipe.
struct PipeClient {
  std::string sid;             // the user's SID
  bool administrator = false;  // member of the Administrators group (elevated)
  bool system = false;         // the local system account
};

inline const PipeClient kAdministratorClient{"S-1-5-21-1-2-3-500", true, false};

class SimPipes final : public PipeServer {
 public:
  explicit SimPipes(SimFaults& faults) : faults_(faults) {}
  ~SimPipes() override;

  Result<std::unique_ptr<PipeListener>> listen(std::string_view name,
                                               std::string_view securityDescriptor) override;

  // CreateFile on the pipe: ERROR_FILE_NOT_FOUND when nothing listens under that name,
  // ERROR_ACCESS_DENIED when the pipe's access list grants the client nothing. (Integrity labels
  // are not modelled.)
  Result<std::unique_ptr<ByteStream>> connect(std::string_view name,
                                              const PipeClient& client = kAdministratorClient);
  // The descriptor a listening pipe was created with; empty when none listens.
  std::string securityDescriptor(std::string_view name) const;
  bool listening(std::string_view name) const;

 private:
  class Listener;
  struct Pipe {
    std::string securityDescriptor;
    std::deque<std::unique_ptr<ByteStream>> pending;  // server ends not yet accepted
    bool closed = false;
  };

  void closePipe(const std::string& name);
  Result<std::unique_ptr<ByteStream>> acceptOn(const std::string& name);

  SimFaults& faults_;
  mutable std::mutex mutex_;  // guards pipes_
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Pipe>, std::less<>> pipes_;
};

}  // namespace hl
