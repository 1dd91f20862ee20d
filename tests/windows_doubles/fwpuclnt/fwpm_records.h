// The WFP records a caller hands fwpuclnt.dll, read back into the port's records. A field that
// the port keeps zero but the caller set, or a key this stand-in does not know, is refused with
// its reason, so that a record of the calls shows it instead of losing it.
#pragma once

// Winsock first, then windows.h, then the WFP header, which needs both.
#include <winsock2.h>

#include <windows.h>

#include <fwpmu.h>

#include "base/error.h"
#include "platform/wfp.h"

namespace fwpuclnt_double {

hl::Result<hl::WfpSession> readSession(const FWPM_SESSION0* session);
hl::Result<hl::WfpProvider> readProvider(const FWPM_PROVIDER0* provider);
hl::Result<hl::WfpSublayer> readSublayer(const FWPM_SUBLAYER0* sublayer);
hl::Result<hl::WfpFilter> readFilter(const FWPM_FILTER0* filter);
hl::Result<std::u16string> readText(const wchar_t* text);

}  // namespace fwpuclnt_double
