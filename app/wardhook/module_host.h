// What the build puts behind the module: the machine the addon runs on, its packet callbacks,
// and (in the test build only) exports that drive that machine.
#pragma once

#define NAPI_VERSION 8
#include <node_api.h>

#include "app/wardhook/addon.h"
#include "platform/owner_tables.h"

namespace hl::wardhook {

struct module_host {
  controller_ports ports;
  OwnerModuleTables& owner_tables;
};

// The host, created on first use. Defined by the build's host source.
module_host& host();
// Adds the host's own exports; the shipped module adds none.
void define_host_exports(napi_env env, napi_value exports);

// The module's log and its one addon instance (defined with the exports).
addon_log& module_log();
addon& module_addon();

}  // namespace hl::wardhook
