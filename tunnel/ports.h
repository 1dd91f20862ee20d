// Every facility of the machine a tunnel program reaches, chosen once by its main.
#pragma once

#include "base/clock.h"
#include "platform/current_process.h"
#include "platform/dpapi.h"
#include "platform/file_version.h"
#include "platform/guid.h"
#include "platform/ipconfig.h"
#include "platform/iphelper.h"
#include "platform/name_resolver.h"
#include "platform/os_version.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/service_context.h"
#include "platform/services.h"
#include "platform/signals.h"
#include "platform/system_information.h"
#include "platform/token.h"
#include "platform/udp.h"
#include "platform/wfp.h"
#include "platform/wintun.h"
#include "platform/wireguardnt.h"

namespace hl {

// Bundles the machine's facilities as references, so code that receives it can run on real or
// simulated ones alike. It owns nothing: each object must outlive the bundle and whatever copies
// its references.
struct TunnelPorts {
  // A reference has no default, so each member must be bound when the struct is built. Positional
  // initializers follow this order, so a new member in the middle shifts those after it.
  Clock& clock;
  Dpapi& dpapi;
  NameResolver& names;
  ServiceContext& service;
  Registry& registry;
  OsVersion& os;
  ProcessToken& token;
  SignalSource& signals;
  ProcessLauncher& processes;
  Security& security;
  IpHelper& ipHelper;
  IpConfig& ipConfig;
  Wfp& wfp;
  GuidSource& guids;
  CurrentProcess& process;
  Wintun& wintun;         // hushlink
  UdpStack& udp;          // hushlink
  PipeServer& pipes;      // hushlink
  WireGuardNt& wireguard;  // corelink
  ServiceManager& services;          // corelink
  SystemInformation& systemInfo;     // corelink
  FileVersionInfo& fileVersions;     // corelink
};

}  // namespace hl
