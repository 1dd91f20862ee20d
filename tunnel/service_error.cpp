/*
 * Maps a failed step to the number a program reports for it, and that number to its text. The two
 * lookups are separate: serviceErrorOf searches one table shared by both variants, while
 * serviceErrorText indexes the variant's own list. The numbers in the step table must therefore
 * match the positions in the lists.
 */
#include "tunnel/service_error.h"

#include <array>

namespace hl {
namespace {

// A text's position is its code, so inserting or reordering entries renumbers every later one and
// has to be matched in kStepCodes.
constexpr std::array<const char*, 16> kHushlinkTexts = {
    "No error",
    "Unable to open log file",
    "Unable to load configuration from path",
    "Unable to create Wintun interface",
    "Unable to listen on named pipe",
    "Unable to resolve one or more DNS hostname endpoints",
    "Unable to enable firewall rules",
    "Unable to set device configuration",
    "Unable to bind sockets to default route",
    "Unable to set interface addresses, routes, dns, and/or interface settings",
    "Unable to determine path of running executable",
    "Unable to track existing tunnels",
    "Unable to enumerate current sessions",
    "Unable to drop privileges",
    "An error occurred while running a configuration script command",
    "An internal Windows error has occurred",
};

// The numbering agrees with hushlink's up to 3 and then shifts: the endpoint failure is 5 there
// and 4 here, because this list has no named pipe entry.
constexpr std::array<const char*, 17> kCorelinkTexts = {
    "No error",
    "Unable to open log file",
    "Unable to load configuration from path",
    "Unable to create network adapter",
    "Unable to resolve one or more DNS hostname endpoints",
    "Unable to enable firewall rules",
    "Unable to set device configuration",
    "Unable to bring up adapter",
    "Unable to bind sockets to default route",
    "Unable to monitor default route MTU for changes",
    "Unable to configure adapter network settings",
    "Unable to determine path of running executable",
    "Unable to track existing tunnels",
    "Unable to enumerate current sessions",
    "Unable to drop privileges",
    "An error occurred while running a configuration script command",
    "An internal Windows error has occurred",
};

struct StepCodes {
  FailedStep step;
  ServiceError hushlink;  // 0: the step does not exist in hushlink
  ServiceError corelink;
};

// kBringUp is 0 for hushlink and 7 for corelink, where position 7 reads "Unable to bring up
// adapter". Some texts, such as the one for the log file, belong to no step here.
constexpr StepCodes kStepCodes[] = {
    {FailedStep::kLoadConfiguration, 2, 2}, {FailedStep::kCreateAdapter, 3, 3},
    {FailedStep::kListenPipe, 4, 0},        {FailedStep::kResolveEndpoints, 5, 4},
    {FailedStep::kEnableFirewall, 6, 5},    {FailedStep::kSetConfiguration, 7, 6},
    {FailedStep::kBringUp, 0, 7},           {FailedStep::kBindSockets, 8, 8},
    {FailedStep::kSetInterface, 9, 0},      {FailedStep::kMonitorMtu, 0, 9},
    {FailedStep::kConfigureAdapter, 0, 10}, {FailedStep::kDropPrivileges, 13, 14},
    {FailedStep::kScript, 14, 15},
};

}  // namespace

ServiceError serviceErrorOf(Variant variant, FailedStep step) {
  for (const StepCodes& codes : kStepCodes) {
    if (codes.step == step) return variant == Variant::kHushlink ? codes.hushlink : codes.corelink;
  }
  // A step missing from the table gives 0, the same value as a step the variant does not have; its
  // text is "No error".
  return 0;
}

const char* serviceErrorText(Variant variant, ServiceError code) {
  // The lists differ in length, so each has its own bound: code 16 is the internal Windows error
  // in corelink but unknown in hushlink.
  if (variant == Variant::kHushlink && code < kHushlinkTexts.size()) return kHushlinkTexts[code];
  if (variant == Variant::kCorelink && code < kCorelinkTexts.size()) return kCorelinkTexts[code];
  return "An unknown error has occurred";
}

}  // namespace hl
