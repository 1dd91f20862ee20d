// The iphlpapi.dll double's machine: interfaces, addresses, routes and DNS in memory, the record
// of every call, the faults a test asked for and the change registrations.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/iphlpapi_calls.h"

namespace iphlpapi_double {

struct Adapter {
  NET_LUID luid;
  NET_IFINDEX index;
  GUID guid;
  std::wstring alias;
  std::string name;      // braced GUID text
  IFTYPE ifType = IF_TYPE_ETHERNET_CSMACD;
  ULONG linkMtu = 1500;  // as GetIfEntry2 reports it
};

struct Registration {
  bool route;
  ADDRESS_FAMILY family;
  void* callback;
  void* context;
  int running = 0;  // callbacks in progress
};

struct Machine {
  std::vector<Adapter> adapters;
  std::vector<MIB_IPINTERFACE_ROW> interfaces;
  std::vector<MIB_UNICASTIPADDRESS_ROW> addresses;
  std::vector<MIB_IPFORWARD_ROW2> routes;
  std::map<std::pair<uint64_t, bool>, std::string> dns;  // (LUID, IPv6): "servers|search"
};

struct Misbehaviour {
  unsigned extraRows = 0;
  bool foreignRow = false;
  ULONG adapterGrowth = 0;
  bool strayPointer = false;
};

struct State {
  std::mutex mutex;  // guards everything below
  std::condition_variable callbacksDone;
  Machine machine;
  std::vector<std::string> record;
  std::map<std::string, std::pair<unsigned, DWORD>> faults;  // function: (calls left, code)
  std::map<HANDLE, Registration> registrations;
  std::vector<Registration> cancelled;
  uintptr_t nextHandle = 0x100;
  long outstandingTables = 0;
  ULONG adapterGrowthSoFar = 0;
  Misbehaviour misbehaviour;
  // Inside a program that a test runs as a process of its own: files that every call's line is
  // appended to, and that the machine's text is rewritten into after every change.
  std::string recordFile;
  std::string stateFile;
  std::jthread requests;  // applies the test's requests; ends with the process
};

State& state();
Machine initialMachine();
// Adds a tunnel adapter whose routes (the two halves of each family's address space) take the
// traffic that the default routes would.
void addVpn(Machine& machine);

// Records `line` and answers the fault due for `function`, if any (0: none). Takes the lock.
DWORD enter(const std::string& function, const std::string& line);
// Records `line` with no fault to answer; the caller holds the lock.
void recordLocked(State& s, const std::string& line);
// Rewrites the state file after a change; the caller holds the lock.
void machineChangedLocked(State& s);

std::string addressText(const SOCKADDR_INET& address);
std::string luidText(NET_LUID luid);
std::string machineText(const Machine& machine);

// A driver's adapter joins the machine (see IphlpDoubleJoinAdapterFn); its LUID.
uint64_t joinAdapter(const std::wstring& alias, const GUID* guid);
void leaveAdapter(uint64_t luid);

// Calls each matching live registration's callback from a thread of the double's own.
void raiseRoute(const MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE type);
void raiseInterface(const MIB_IPINTERFACE_ROW& row, MIB_NOTIFICATION_TYPE type);

}  // namespace iphlpapi_double
