/*
 * Joins the member objects into ports_, which is declared last so that they all exist by then; ip_
 * fills two of its slots.
 */
#include "tunnel/linux_machine.h"

namespace hl {

LinuxMachine::LinuxMachine(SignalSource& signals, Log& log)
    : ip_([&log](const std::string& warning) { log.line(warning); }),
      wireguard_(clock_, tun_, udp_, log),
      ports_{clock_,    dpapi_,    names_,    service_, registry_, os_,      token_,
             signals,   processes_, security_, ip_,     ip_,       wfp_,     guids_,
             process_,  tun_,      udp_,      pipes_,   wireguard_, services_, systemInfo_,
             fileVersions_} {}

}  // namespace hl
