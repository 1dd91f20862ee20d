// The tunnel program's WFP session: a dynamic session holding the run's provider, sublayer and
// permit filters, so that closing it (or the end of the process) removes them all.
#pragma once

#include "base/error.h"
#include "platform/current_process.h"
#include "platform/guid.h"
#include "platform/wfp.h"

namespace hl::firewall {

// The one session a tunnel program holds. The handle lives in this object rather than in a
// process-wide variable so that tests can run many programs' firewalls side by side on one
// simulated machine; the program creates exactly one. EnableFirewall and DisableFirewall are not
// guarded by a lock of their own: the run sequence never calls them at the same time.
class Firewall {
 public:
  Firewall(Wfp& wfp, GuidSource& guids, CurrentProcess& process)
      : wfp_(wfp), guids_(guids), process_(process) {}
  Firewall(const Firewall&) = delete;
  Firewall& operator=(const Firewall&) = delete;
  // Closes a session still open, as the end of the process would.
  ~Firewall() { DisableFirewall(); }

  // Opens the session and adds every object in one transaction. On failure no session stays
  // open and none of the objects remains.
  Error EnableFirewall();
  // Closes the session, if one is open; WFP then removes its objects. Idempotent.
  void DisableFirewall();

 private:
  Wfp& wfp_;
  GuidSource& guids_;
  CurrentProcess& process_;
  WfpEngineHandle session_ = 0;  // 0: no session open
};

}  // namespace hl::firewall
