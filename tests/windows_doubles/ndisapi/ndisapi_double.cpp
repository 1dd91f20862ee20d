// An ndisapi.dll whose two Ethernet adapters have in-memory wires: frames the test injects meet
// the static filter table as the driver applies it (first matching entry; pass, drop, or
// redirect to the user-mode queue of an adapter in tunnel mode), and what user mode sends on
// lands on the adapter's wire or stack, where the test reads it. Records are read and written
// at the kit's published offsets, by byte, never through the backend's declarations.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/windows_doubles/double_faults.h"
#include "tests/windows_doubles/ndisapi/ndisapi_double_api.h"

// Keeps one process-wide Driver behind a mutex, which both the kit's exports and the NdisDouble
// test exports reach through locked. NdisDoubleInject hands a frame to judge, which puts it in one
// of the adapter's ends or in its user-mode queue. ReadPackets empties that queue, the two send
// calls put frames straight into an end, and NdisDoubleTake removes them from there. A frame is
// diverted only once user mode has set the adapter's tunnel mode. NdisDoubleIdle turns true again
// after the reader has emptied the queue and asked for its size.
#define DOUBLE_EXPORT extern "C" __declspec(dllexport)

namespace {

// Offsets of the kit's packed records.
namespace list_at {
// Each array has 32 slots and starts where the one before ends: names 4 + 32 * 256 = 8196, handles
// + 32 * 8 = 8452, media + 32 * 4 = 8580, MACs + 32 * 6 = 8772, MTUs + 32 * 2 = 8836.
constexpr size_t kCount = 0, kNames = 4, kHandles = 8196, kMedia = 8452, kMacs = 8580, kMtus = 8772,
                 kSize = 8836, kNameSize = 256, kMaxAdapters = 32;
}
namespace buffer_at {
constexpr size_t kAdapter = 0, kDeviceFlags = 16, kLength = 20, kFrame = 52, kMaxFrame = 1514;
}
namespace request_at {
// The packet pointers start at 16 and take 8 bytes each, so the layout is for 64-bit callers; a
// request for three packets is 40 bytes long.
constexpr size_t kAdapter = 0, kNumber = 8, kSuccess = 12, kPackets = 16;
}
namespace filter_at {
// The table's entries follow an 8-byte head: entry 0 starts at byte 8, entry 1 at 192. The offsets
// on the lines below count from the start of an entry.
constexpr size_t kTableSize = 0, kEntries = 8, kEntrySize = 184;
constexpr size_t kAdapter = 0, kDirection = 8, kAction = 12, kValid = 16;
constexpr size_t kLinkSelector = 56, kEthValid = 60, kEthProtocol = 76;
constexpr size_t kNetSelector = 80, kIpValid = 84, kIpSource = 88;
// Within an IP filter after its valid-field word: source match, destination match, protocol.
constexpr size_t kV4Match = 12, kV6Match = 36;
}  // namespace filter_at
constexpr uint32_t kDriverVersion = 0x06013000;
// Directions and tunnel flags share the values 1 and 2 but live in different fields: the first in
// entries and frames, the second in an adapter's mode. An entry with direction 3 covers both ways.
constexpr uint32_t kOnSend = 1, kOnReceive = 2, kSentTunnel = 1, kRecvTunnel = 2;

// Copies the bytes because packed records may leave a field unaligned, where reading through a
// typed pointer would be undefined. T must be trivially copyable.
template <class T>
T readAt(const void* base, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof value);
  return value;
}

// The width written is that of T, so callers name it: a plain 1500 would deduce int and write four
// bytes over a two-byte MTU slot.
template <class T>
void writeAt(void* base, size_t offset, T value) {
  std::memcpy(static_cast<uint8_t*>(base) + offset, &value, sizeof value);
}

struct Frame {
  uint32_t direction;
  std::vector<uint8_t> bytes;
};

struct Adapter {
  uint64_t handle;
  std::string internalName;
  uint8_t mac[6];
  // False once the test removes the adapter. It stays in the vector so that the other adapters
  // keep their indexes.
  bool listed = true;
  uint32_t mode = 0;
  // Belongs to the caller of SetPacketEvent; it is signalled here but not closed.
  HANDLE packetEvent = nullptr;
  bool readerBusy = false;                   // read packets it has not come back from (to wait) yet
  std::deque<Frame> queue;                   // diverted to user mode
  std::deque<std::vector<uint8_t>> ends[3];  // network, stack, dropped
};

// One entry of the table as read from the driver's bytes.
struct Entry {
  // Zero stands for any adapter.
  uint64_t adapter;
  uint32_t direction, action, valid;
  uint32_t linkSelector, ethValid;
  uint16_t ethProtocol;
  uint32_t netSelector, ipValid;
  uint32_t sourceType, destinationType;
  // Four bytes each for IPv4 and sixteen for IPv6; all empty in an entry that has no network part.
  std::vector<uint8_t> source, sourceMask, destination, destinationMask;
  uint8_t protocol;
};

struct Driver {
  std::mutex mutex;  // guards everything below
  bool loaded = true;
  std::vector<Adapter> adapters;
  std::vector<Entry> table;
  std::string tableText;
  HANDLE listEvent = nullptr;
  std::set<void*> objects;
  bool excessRead = false, excessAdapters = false, unterminated = false;
  uint32_t rasLinks = 0;                                    // links every adapter reports
  std::map<std::string, std::vector<uint8_t>> lastRequest;  // call: the bytes it was handed

  // Open objects and the list event are left alone, so a handle opened before a reset can still be
  // closed after it. Packet events go with the old adapters, and the new ones get the same handles
  // again.
  void reset() {
    loaded = true;
    adapters.clear();
    for (int i = 0; i < 2; ++i) {
      Adapter a{};
      a.handle = 0xFFFF900000001000ull + 0x1000ull * i;  // kernel-style pointers
      a.internalName = "\\DEVICE\\{D0C0FFEE-0000-4000-8000-00000000000" + std::to_string(i) + "}";
      const uint8_t mac[6] = {0x02, 0x00, 0x5E, 0x00, 0x53, static_cast<uint8_t>(0x10 + i)};
      std::memcpy(a.mac, mac, 6);
      adapters.push_back(std::move(a));
    }
    table.clear();
    tableText.clear();
    excessRead = excessAdapters = unterminated = false;
    lastRequest.clear();
    rasLinks = 0;
  }
  // A removed adapter is treated like an unknown handle, so the kit's calls fail on it, while the
  // test exports still reach it by index. The pointer is good only while the mutex is held.
  Adapter* find(uint64_t handle) {
    for (Adapter& a : adapters) {
      if (a.handle == handle && a.listed) return &a;
    }
    return nullptr;
  }
};

Driver& driver() {
  static Driver* d = [] {
    auto* made = new Driver;  // lives as long as the process: threads may call in while it ends
    made->reset();
    return made;
  }();
  return *d;
}

// Kept outside Driver and also used by calls that do not hold the driver's mutex, so that mutex
// does not protect it.
driver_double::CallBook& book() {
  static driver_double::CallBook calls;
  return calls;
}

// The type is stored high byte first: bytes 08 00 give 0x0800. A frame shorter than its 14-byte
// Ethernet header gives 0, which is neither IPv4 nor IPv6.
uint16_t etherType(const std::vector<uint8_t>& f) {
  return f.size() < 14 ? 0 : static_cast<uint16_t>(f[12] << 8 | f[13]);
}

// The mask is applied to both sides, so stray host bits in the subnet do no harm: under a mask
// byte of f0, 12 and 1f both become 10 and match. The address must have at least as many bytes as
// the subnet.
bool inSubnet(const uint8_t* address, const std::vector<uint8_t>& subnet,
              const std::vector<uint8_t>& mask) {
  for (size_t i = 0; i < subnet.size(); ++i) {
    if ((address[i] & mask[i]) != (subnet[i] & mask[i])) return false;
  }
  return true;
}

bool ipMatches(const Entry& e, const std::vector<uint8_t>& f) {
  const bool v4 = e.netSelector == 1;
  if (etherType(f) != (v4 ? 0x0800 : 0x86DD)) return false;
  // 34 bytes for IPv4 and 54 for IPv6, the Ethernet header plus the fixed IP header. The fixed
  // offsets read below all lie within that length.
  const size_t need = 14 + (v4 ? 20 : 40);
  if (f.size() < need) return false;
  const uint8_t* ip = f.data() + 14;
  // For IPv6 this is the next-header byte of the fixed header. Extension headers are not walked,
  // so a frame that has one is compared by that header's number, not by its transport protocol.
  const uint8_t protocol = v4 ? ip[9] : ip[6];
  const uint8_t* source = v4 ? ip + 12 : ip + 8;
  const uint8_t* destination = v4 ? ip + 16 : ip + 24;
  // The bits of ipValid choose what is compared: 1 the source, 2 the destination, 4 the protocol.
  // A field whose bit is clear does not restrict the match.
  if ((e.ipValid & 4) && protocol != e.protocol) return false;
  if ((e.ipValid & 1) && !inSubnet(source, e.source, e.sourceMask)) return false;
  if ((e.ipValid & 2) && !inSubnet(destination, e.destination, e.destinationMask)) return false;
  return true;
}

// All the conditions an entry states must hold. One whose valid word is 0 matches on adapter and
// direction alone, which makes it a catch-all.
bool matches(const Entry& e, uint64_t adapter, uint32_t direction, const std::vector<uint8_t>& f) {
  if (e.adapter != 0 && e.adapter != adapter) return false;
  if ((e.direction & direction) == 0) return false;
  // The kit's samples store the EtherType as a plain number: that is the double's reading.
  if ((e.valid & 1) && etherType(f) != e.ethProtocol) return false;
  if ((e.valid & 2) && !ipMatches(e, f)) return false;
  return true;
}

// Where a frame goes: the first matching entry decides; with no table or no match, an adapter in
// tunnel mode for that direction diverts it, others let it through.
void judge(Driver& d, Adapter& a, uint32_t direction, std::vector<uint8_t> frame) {
  const uint32_t tunnelFlag = direction == kOnSend ? kSentTunnel : kRecvTunnel;
  // Action 3 diverts to user mode and 1 lets through. This default stands only if no entry in the
  // loop below matches.
  uint32_t action = (a.mode & tunnelFlag) ? 3 : 1;
  for (const Entry& e : d.table) {
    if (matches(e, a.handle, direction, frame)) {
      action = e.action;
      break;
    }
  }
  // A redirect needs tunnel mode for the frame's own direction: with mode 1 an incoming frame that
  // an entry redirects still goes to the stack.
  if (action == 3 && !(a.mode & tunnelFlag)) action = 1;  // nobody reads the queue
  const int pass = direction == kOnSend ? ndisapi_double::kNetwork : ndisapi_double::kStack;
  if (action == 1) {
    a.ends[pass].push_back(std::move(frame));
  } else if (action == 3) {
    a.queue.push_back({direction, std::move(frame)});
    // Signalled only when the queue stops being empty: the strictest reading of the driver's
    // event, under which a reader that waits with packets still queued sleeps for good.
    if (a.queue.size() == 1 && a.packetEvent) SetEvent(a.packetEvent);
  } else {
    // Each action other than 1 and 3 ends here, so the test can still see a frame the table
    // stopped.
    a.ends[ndisapi_double::kDropped].push_back(std::move(frame));
  }
}

std::vector<uint8_t> bytesAt(const void* base, size_t offset, size_t n) {
  const auto* p = static_cast<const uint8_t*>(base) + offset;
  return {p, p + n};
}

// Reads one entry at the published offsets; false for values the driver would refuse.
bool readEntry(const uint8_t* p, Entry& e, std::string& text) {
  // On a false return the entry and the text may be half filled; the caller must throw both away.
  e.adapter = readAt<uint64_t>(p, filter_at::kAdapter);
  e.direction = readAt<uint32_t>(p, filter_at::kDirection);
  e.action = readAt<uint32_t>(p, filter_at::kAction);
  e.valid = readAt<uint32_t>(p, filter_at::kValid);
  e.linkSelector = readAt<uint32_t>(p, filter_at::kLinkSelector);
  e.ethValid = readAt<uint32_t>(p, filter_at::kEthValid);
  e.ethProtocol = readAt<uint16_t>(p, filter_at::kEthProtocol);
  e.netSelector = readAt<uint32_t>(p, filter_at::kNetSelector);
  e.ipValid = readAt<uint32_t>(p, filter_at::kIpValid);
  if (e.direction == 0 || e.direction > 3 || e.action < 1 || e.action > 5 || e.valid > 7) {
    return false;
  }
  char line[160];
  std::snprintf(line, sizeof line, "adapter %llx dir %u action %u",
                static_cast<unsigned long long>(e.adapter), e.direction, e.action);
  text += line;
  if (e.valid & 1) {
    // Only an EtherType test is accepted in the link part. matches looks at nothing else there, so
    // any other condition is refused instead of being silently ignored.
    if (e.linkSelector != 1 || e.ethValid != 4) return false;
    std::snprintf(line, sizeof line, " ethertype %04x", e.ethProtocol);
    text += line;
  }
  if (e.valid & 2) {
    if (e.netSelector != 1 && e.netSelector != 2) return false;
    const size_t n = e.netSelector == 1 ? 4 : 16;
    // With both sizes known the rest is arithmetic. IPv4: source at 88, destination at 88 + 12 =
    // 100, protocol at 88 + 24 = 112. IPv6: 88, 124 and 160.
    const size_t match = e.netSelector == 1 ? filter_at::kV4Match : filter_at::kV6Match;
    const size_t source = filter_at::kIpSource;
    e.sourceType = readAt<uint32_t>(p, source);
    e.source = bytesAt(p, source + 4, n);
    e.sourceMask = bytesAt(p, source + 4 + n, n);
    e.destinationType = readAt<uint32_t>(p, source + match);
    e.destination = bytesAt(p, source + match + 4, n);
    e.destinationMask = bytesAt(p, source + match + 4 + n, n);
    e.protocol = p[source + 2 * match];
    // A match's type is checked only when its valid bit is set, so unused fields may hold
    // anything.
    if (((e.ipValid & 1) && e.sourceType != 1) || ((e.ipValid & 2) && e.destinationType != 1)) {
      return false;  // ranges: no rule of the addon's uses them
    }
    text += e.netSelector == 1 ? " ipv4" : " ipv6";
    auto hex = [&](const std::vector<uint8_t>& bytes) {
      std::string out;
      for (uint8_t b : bytes) {
        std::snprintf(line, sizeof line, "%02x", b);
        out += line;
      }
      return out;
    };
    // Address and mask are both printed in full as hex, so a source network reads like " src
    // 0a000000/ff000000".
    if (e.ipValid & 1) text += " src " + hex(e.source) + "/" + hex(e.sourceMask);
    if (e.ipValid & 2) text += " dst " + hex(e.destination) + "/" + hex(e.destinationMask);
    if (e.ipValid & 4) text += " proto " + std::to_string(e.protocol);
  }
  text += "\n";
  return true;
}

// What OpenFilterDriver hands out as a handle. The flag is fixed at opening: NdisDoubleSetLoaded
// changes later opens, not objects that already exist.
struct Object {
  bool loaded;
};

// The lock lives in the caller's variable, so the mutex stays held after this returns and until
// that variable goes. The reference must not be used beyond that point.
Driver& locked(std::unique_lock<std::mutex>& lock) {
  Driver& d = driver();
  lock = std::unique_lock(d.mutex);
  return d;
}

}  // namespace

// The kit's exports.

DOUBLE_EXPORT void* OpenFilterDriver(const wchar_t* name) {
  // The kit's current build takes a wide name.
  std::wstring wide(name);
  book().record("OpenFilterDriver " + std::string(wide == L"NDISRD" ? "NDISRD" : "other"));
  std::unique_lock<std::mutex> lock;
  Driver& d = locked(lock);
  // An object is returned even when the driver does not open; the caller learns of it from
  // IsDriverLoaded or the last error, and still has to close the object.
  auto* object = new Object{d.loaded && wide == L"NDISRD"};
  d.objects.insert(object);
  SetLastError(object->loaded ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  return object;
}

DOUBLE_EXPORT void CloseFilterDriver(void* handle) {
  std::unique_lock<std::mutex> lock;
  Driver& d = locked(lock);
  // Deleting only what the set held makes a null, unknown or already closed handle do nothing.
  if (d.objects.erase(handle)) delete static_cast<Object*>(handle);
}

DOUBLE_EXPORT BOOL IsDriverLoaded(void* handle) {
  std::unique_lock<std::mutex> lock;
  Driver& d = locked(lock);
  // Membership is tested first, so a closed or foreign handle is not dereferenced.
  return d.objects.count(handle) && static_cast<Object*>(handle)->loaded;
}

DOUBLE_EXPORT DWORD GetDriverVersion(void*) {
  return kDriverVersion;
}

DOUBLE_EXPORT BOOL GetTcpipBoundAdaptersInfo(void*, void* list) {
  // Asked before the lock and before any write, so an arranged failure leaves the caller's list
  // untouched.
  if (book().failsNow("GetTcpipBoundAdaptersInfo")) return FALSE;
  std::unique_lock<std::mutex> lock;
  Driver& d = locked(lock);
  std::memset(list, 0, list_at::kSize);
  // Counts filled slots, not positions in the vector: once adapter 0 is removed, adapter 1 moves
  // up to slot 0.
  uint32_t count = 0;
  for (const Adapter& a : d.adapters) {
    if (!a.listed) continue;
    char* name = static_cast<char*>(list) + list_at::kNames + count * list_at::kNameSize;
    std::memcpy(name, a.internalName.c_str(), a.internalName.size() + 1);
    // Fills all 256 bytes of the first name and leaves no terminator, so a reader without a bound
    // would run on into the next slot.
    if (d.unterminated && count == 0) std::memset(name, 'X', list_at::kNameSize);
    writeAt<uint64_t>(list, list_at::kHandles + 8 * count, a.handle);
    writeAt<uint32_t>(list, list_at::kMedia + 4 * count, 0);
    std::memcpy(static_cast<uint8_t*>(list) + list_at::kMacs + 6 * count, a.mac, 6);
    writeAt<uint16_t>(list, list_at::kMtus + 2 * count, 1500);
    ++count;
  }
  // Claims 33 adapters where the arrays hold 32, to try a reader that trusts the count.
  writeAt<uint32_t>(list, list_at::kCount,
                    d.excessAdapters ? uint32_t{list_at::kMaxAdapters + 1} : count);
  return TRUE;
}

// The friendly name comes from the position in the vector, and a removed adapter keeps its own.
// The size must include the terminator: "Ethernet 0" needs 11 bytes.
DOUBLE_EXPORT BOOL ConvertWindows2000AdapterName(const char* internal, char* out, DWORD size) {
  std::unique_lock<std::mutex> lock;
  Driver& d = locked(lock);
  for (size_t i = 0; i < d.adapters.size(); ++i) {
    if (d.adapters[i].internalName != internal) continue;
    const std::string friendly = "Ethernet " + std::to_string(i);
    if (friendly.size() + 1 > size) return FALSE;
    std::memcpy(out, friendly.c_str(), friendly.size() + 1);
    return TRUE;
  }
  return FALSE;
}

DOUBLE_EXPORT BOOL IsNdiswanIp(const char*) {
  return FALSE;
}
DOUBLE_EXPORT BOOL IsNdiswanIpv6(const char*) {
  return FALSE;
}

namespace ras_at {
// A link is 24 bytes of head and a 2048-byte buffer, 2072 in all; link i starts at 4 + 2072 * i.
constexpr size_t kCount = 0, kLinks = 4, kLinkSize = 2072, kRemote = 8, kLocal = 14,
                 kBufferLength = 20, kBuffer = 24, kMaxLinks = 256;
}

// Link i: remote MAC 02:00:00:00:00:<i>, local 02:00:00:00:01:<i>, IPv4 address 10.0.0.<i> at
// byte 584 of its protocol buffer. A count above the maximum is reported, with the maximum
// written.
DOUBLE_EXPORT BOOL GetRasLinks(void*, void*, void* links) {
  std::unique_lock<std::mutex> lock;
  const uint32_t count = locked(lock).rasLinks;
  writeAt<uint32_t>(links, ras_at::kCount, count);
  // The bound keeps the writes inside the array, and also keeps i within the single byte used in
  // the MACs and the address.
  for (uint32_t i = 0; i < count && i < ras_at::kMaxLinks; ++i) {
    auto* link = static_cast<uint8_t*>(links) + ras_at::kLinks + i * ras_at::kLinkSize;
    const uint8_t remote[6] = {2, 0, 0, 0, 0, static_cast<uint8_t>(i)};
    const uint8_t local[6] = {2, 0, 0, 0, 1, static_cast<uint8_t>(i)};
    std::memcpy(link + ras_at::kRemote, remote, 6);
    std::memcpy(link + ras_at::kLocal, local, 6);
    writeAt<uint32_t>(link, ras_at::kBufferLength, 2048);
    const uint8_t address[4] = {10, 0, 0, static_cast<uint8_t>(i)};
    std::memcpy(link + ras_at::kBuffer + 584, address, 4);
  }
  return TRUE;
}

DOUBLE_EXPORT BOOL SetAdapterMode(void*, const void* mode) {
  if (book().failsNow("SetAdapterMode")) return FALSE;
  std::unique_lock<std::mutex> lock;
  Driver& d = locked(lock);
  // Eight bytes of handle and four of flags, kept before the handle is checked so that the test
  // can inspect a refused request as well.
  d.lastRequest["SetAdapterMode"] = bytesAt(mode, 0, 12);
  Adapter* a = d.find(readAt<uint64_t>(mode, 0));
  if (!a) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Replaces the whole mode instead of adding flags. Frames already in the queue stay there when
  // tunnel mode ends.
  a->mode = readAt<uint32_t>(mode, 8);
  book().record("SetAdapterMode " + a->internalName + " " + std::to_string(a->mode));
  return TRUE;
}

DOUBLE_EXPORT BOOL FlushAdapterPacketQueue(void*, void* adapter) {
  std::unique_lock<std::mutex> lock;
  Driver& d = locked(lock);
  // The handle arrives as a pointer but is just compared as a number; it points to nothing.
  Adapter* a = d.find(reinterpret_cast<uint64_t>(adapter));
  if (!a) return FALSE;
  // The frames are discarded, not passed on to the wire or the stack.
  a->queue.clear();
  return TRUE;
}

// Also part of the idle protocol: a reader that takes packets and does not ask for the size
// afterwards keeps NdisDoubleIdle false.
DOUBLE_EXPORT BOOL GetAdapterPacketQueueSize(void*, void* adapter, DWORD* size) {
  std::unique_lock<std::mutex> lock;
  Driver& d = locked(lock);
  Adapter* a = d.find(reinterpret_cast<uint64_t>(adapter));
  if (!a) return FALSE;
  *size = static_cast<DWORD>(a->queue.size());
  a->readerBusy = false;  // a reader asks before it waits: done with what it read
  return TRUE;
}

DOUBLE_EXPORT BOOL SetPacketEvent(void*, void* adapter, HANDLE event) {
  if (book().failsNow("SetPacketEvent")) return FALSE;
  std::unique_lock<std::mutex> lock;
  Driver& d = locked(lock);
  Adapter* a = d.find(reinterpret_cast<uint64_t>(adapter));
  if (!a) return FALSE;
  // Frames already queued do not signal the new event, since judge signals only when an empty
  // queue gets its first frame. A reader must look at the queue once before it waits.
  a->packetEvent = event;
  return TRUE;
}

DOUBLE_EXPORT BOOL SetAdapterListChangeEvent(void*, HANDLE event) {
  std::unique_lock<std::mutex> lock;
  locked(lock).listEvent = event;
  return TRUE;
}

DOUBLE_EXPORT BOOL ReadPackets(void*, void* request) {
  if (book().failsNow("ReadPackets")) return FALSE;
  std::unique_lock<std::mutex> lock;
  Driver& d = locked(lock);
  // The length follows from the request's own packet count, 16 + 8 * count, so the caller's record
  // must really be that long.
  d.lastRequest["ReadPackets"] = bytesAt(
      request, 0, request_at::kPackets + 8 * readAt<uint32_t>(request, request_at::kNumber));
  Adapter* a = d.find(readAt<uint64_t>(request, request_at::kAdapter));
  if (!a) {
    SetLastError(ERROR_INVALID_PARAMETER);  // the adapter went
    return FALSE;
  }
  const uint32_t number = readAt<uint32_t>(request, request_at::kNumber);
  uint32_t done = 0;
  // Hands out frames in arrival order until the request is full or the queue is empty. Each packet
  // slot must hold a pointer to a buffer of the caller's.
  while (done < number && !a->queue.empty()) {
    auto* buffer = readAt<uint8_t*>(request, request_at::kPackets + 8 * done);
    const Frame& f = a->queue.front();
    writeAt<uint64_t>(buffer, buffer_at::kAdapter, a->handle);
    writeAt<uint32_t>(buffer, buffer_at::kDeviceFlags, f.direction);
    writeAt<uint32_t>(buffer, buffer_at::kLength, static_cast<uint32_t>(f.bytes.size()));
    // No length check is needed here: frames reach the queue through NdisDoubleInject, which turns
    // away anything above 1514 bytes. The copy has to come before pop_front, which destroys f.
    std::memcpy(buffer + buffer_at::kFrame, f.bytes.data(), f.bytes.size());
    a->queue.pop_front();
    ++done;
  }
  if (done > 0) a->readerBusy = true;
  // With excessRead the count claims one packet more than was asked for, while the return value
  // still reflects the real number. An empty queue normally gives 0 and FALSE.
  writeAt<uint32_t>(request, request_at::kSuccess, d.excessRead ? number + 1 : done);
  return done > 0;
}

namespace {

// Puts the frames straight into the chosen end without calling judge, so what user mode sends on
// is not filtered or diverted a second time.
BOOL sendFrom(const char* call, const void* request, int end) {
  std::unique_lock<std::mutex> lock;
  Driver& d = locked(lock);
  d.lastRequest[call] = bytesAt(
      request, 0, request_at::kPackets + 8 * readAt<uint32_t>(request, request_at::kNumber));
  Adapter* a = d.find(readAt<uint64_t>(request, request_at::kAdapter));
  if (!a) return FALSE;
  const uint32_t number = readAt<uint32_t>(request, request_at::kNumber);
  for (uint32_t i = 0; i < number; ++i) {
    const auto* buffer = readAt<const uint8_t*>(request, request_at::kPackets + 8 * i);
    const uint32_t length = readAt<uint32_t>(buffer, buffer_at::kLength);
    // A length above 1514 ends the call there; packets earlier in the same request have already
    // been delivered.
    if (length > buffer_at::kMaxFrame) return FALSE;
    a->ends[end].push_back(bytesAt(buffer, buffer_at::kFrame, length));
  }
  return TRUE;
}

}  // namespace

DOUBLE_EXPORT BOOL SendPacketsToAdapter(void*, const void* request) {
  return sendFrom("SendPacketsToAdapter", request, ndisapi_double::kNetwork);
}

DOUBLE_EXPORT BOOL SendPacketsToMstcp(void*, const void* request) {
  return sendFrom("SendPacketsToMstcp", request, ndisapi_double::kStack);
}

DOUBLE_EXPORT BOOL SetPacketFilterTable(void*, const void* table) {
  if (book().failsNow("SetPacketFilterTable")) return FALSE;
  const uint32_t size = readAt<uint32_t>(table, filter_at::kTableSize);
  // The table is parsed into locals without the lock and swapped in only when each entry was
  // accepted, so a refused table leaves the old one in force. A size of 0 clears the filter, and
  // the adapters' modes alone decide.
  std::vector<Entry> entries(size);
  std::string text;
  for (uint32_t i = 0; i < size; ++i) {
    const auto* p =
        static_cast<const uint8_t*>(table) + filter_at::kEntries + i * filter_at::kEntrySize;
    if (!readEntry(p, entries[i], text)) {
      book().record("SetPacketFilterTable refused entry " + std::to_string(i));
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  std::unique_lock<std::mutex> lock;
  Driver& d = locked(lock);
  d.table = std::move(entries);
  d.tableText = std::move(text);
  return TRUE;
}

// The test exports.

DOUBLE_EXPORT void NdisDoubleReset() {
  book().clear();
  std::unique_lock<std::mutex> lock;
  locked(lock).reset();
}

DOUBLE_EXPORT void NdisDoubleSetLoaded(int32_t loaded) {
  std::unique_lock<std::mutex> lock;
  locked(lock).loaded = loaded != 0;
}

DOUBLE_EXPORT void NdisDoubleSetAdapter(int32_t index, const char* name, const uint8_t* mac) {
  std::unique_lock<std::mutex> lock;
  // at() throws std::out_of_range for an index outside the list, as in the other test exports that
  // take one.
  Adapter& a = locked(lock).adapters.at(index);
  a.internalName = name;
  std::memcpy(a.mac, mac, 6);
}

DOUBLE_EXPORT uint64_t NdisDoubleAdapterHandle(int32_t index) {
  std::unique_lock<std::mutex> lock;
  return locked(lock).adapters.at(index).handle;
}

DOUBLE_EXPORT void NdisDoubleInject(int32_t index, int32_t outgoing, const uint8_t* frame,
                                    uint32_t size) {
  if (size > buffer_at::kMaxFrame) return;  // no INTERMEDIATE_BUFFER holds it
  std::unique_lock<std::mutex> lock;
  Driver& d = locked(lock);
  // Judged before the call returns, against the table and mode of that moment, so a frame that is
  // not diverted can be taken at once.
  judge(d, d.adapters.at(index), outgoing ? kOnSend : kOnReceive,
        std::vector<uint8_t>(frame, frame + size));
}

DOUBLE_EXPORT uint32_t NdisDoubleTake(int32_t index, int32_t end, uint8_t* buffer, uint32_t size) {
  std::unique_lock<std::mutex> lock;
  // The end must be one of the three end constants, since the array is indexed without a check.
  auto& frames = locked(lock).adapters.at(index).ends[end];
  // A frame that does not fit stays queued: 0 says nothing was taken.
  if (frames.empty() || frames.front().size() > size) return 0;
  const std::vector<uint8_t> frame = std::move(frames.front());
  frames.pop_front();
  std::memcpy(buffer, frame.data(), frame.size());
  return static_cast<uint32_t>(frame.size());
}

DOUBLE_EXPORT uint32_t NdisDoubleQueued(int32_t index) {
  std::unique_lock<std::mutex> lock;
  return static_cast<uint32_t>(locked(lock).adapters.at(index).queue.size());
}

DOUBLE_EXPORT int32_t NdisDoubleIdle(int32_t index) {
  std::unique_lock<std::mutex> lock;
  const Adapter& a = locked(lock).adapters.at(index);
  // An empty queue is not enough: a reader may have taken frames and not sent them on yet.
  // ReadPackets sets readerBusy and GetAdapterPacketQueueSize clears it.
  return a.queue.empty() && !a.readerBusy;
}

DOUBLE_EXPORT uint32_t NdisDoubleMode(int32_t index) {
  std::unique_lock<std::mutex> lock;
  return locked(lock).adapters.at(index).mode;
}

DOUBLE_EXPORT uint32_t NdisDoubleTable(char* buffer, uint32_t size) {
  std::unique_lock<std::mutex> lock;
  return driver_double::copyOut(locked(lock).tableText, buffer, size);
}

DOUBLE_EXPORT uint32_t NdisDoubleLastRequest(const char* call, uint8_t* buffer, uint32_t size) {
  std::unique_lock<std::mutex> lock;
  // Looking up a call that has not been made adds an empty record, and the result is 0.
  const std::vector<uint8_t>& bytes = locked(lock).lastRequest[call];
  // Nothing is copied when the buffer is too small, but the full size is still returned: a 40-byte
  // request and a 16-byte buffer give 40, and the caller can retry.
  if (bytes.size() <= size && !bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return static_cast<uint32_t>(bytes.size());
}

DOUBLE_EXPORT uint32_t NdisDoubleRecord(char* buffer, uint32_t size) {
  return driver_double::copyOut(book().text(), buffer, size);
}

// Works for the calls that ask failsNow under the same name; the send calls, for instance, do not
// ask.
DOUBLE_EXPORT void NdisDoubleFailCall(const char* function, uint32_t nth, uint32_t error) {
  book().failCall(function, nth, error);
}

DOUBLE_EXPORT void NdisDoubleMisbehave(int32_t excessRead, int32_t excessAdapters,
                                       int32_t unterminated) {
  std::unique_lock<std::mutex> lock;
  Driver& d = locked(lock);
  // All three switches are set on each call, so a zero turns a fault off again.
  d.excessRead = excessRead;
  d.excessAdapters = excessAdapters;
  d.unterminated = unterminated;
}

DOUBLE_EXPORT void NdisDoubleSetRasLinks(uint32_t count) {
  std::unique_lock<std::mutex> lock;
  locked(lock).rasLinks = count;
}

DOUBLE_EXPORT void NdisDoubleRemoveAdapter(int32_t index) {
  std::unique_lock<std::mutex> lock;
  Driver& d = locked(lock);
  d.adapters.at(index).listed = false;
  // Signalled after the flag is cleared and with the mutex still held, so a woken thread that asks
  // for the list again finds the adapter gone.
  if (d.listEvent) SetEvent(d.listEvent);
}

// Counts objects that have been opened and not closed, including those from before a reset, so a
// test can check that each open had its close.
DOUBLE_EXPORT int32_t NdisDoubleOpenObjects() {
  std::unique_lock<std::mutex> lock;
  return static_cast<int32_t>(locked(lock).objects.size());
}
