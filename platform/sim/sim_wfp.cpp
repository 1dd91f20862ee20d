/*
 * Models the filter engine in memory as lists of providers, sublayers and filters, each stored
 * with the session that added it and a pending flag. A call that can report an error first asks
 * the shared fault source whether to fail, and calls on an open session then check its handle
 * under the mutex before touching the lists. Adding marks an object pending if the session has a
 * transaction open; commit clears the mark, while abort and close remove what still carries it.
 * Helpers whose names end in Locked expect the caller to hold the mutex, which is not recursive.
 */
#include "platform/sim/sim_wfp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/utf.h"
#include "platform/sim/sim_guid.h"
#include "platform/sim/sim_wfp_text.h"

namespace hl::sim {
namespace {

// Keys that WFP assigns itself read "{57465000-...}" so a dump tells them from the caller's.
constexpr uint32_t kAssignedKeyPrefix = 0x57465000;
// Written in lower case because appIdOf lower-cases only the part of the path that follows the
// drive.
constexpr std::string_view kVolumeDevice = "\\device\\harddiskvolume3";

// Another session's uncommitted objects stay hidden from everyone but their own session.
template <class Object>
bool visibleTo(const Object& object, WfpEngineHandle viewer) {
  return !object.owner.pending || object.owner.engine == viewer;
}

// Ignores visibility on purpose: a key held by another session's uncommitted object counts as
// taken, although keyVisible would not find it for this caller. Otherwise two sessions could both
// commit the same key.
template <class Object, class Record>
bool keyTaken(const std::vector<Object>& objects, Guid Record::*member, const Guid& key) {
  return std::any_of(objects.begin(), objects.end(),
                     [&](const Object& o) { return o.record.*member == key; });
}

// Used for references from one object to another. A session may refer to what it added in its own
// open transaction, but not to what another session has yet to commit.
template <class Object, class Record>
bool keyVisible(const std::vector<Object>& objects, Guid Record::*member, const Guid& key,
                WfpEngineHandle viewer) {
  return std::any_of(objects.begin(), objects.end(), [&](const Object& o) {
    return o.record.*member == key && visibleTo(o, viewer);
  });
}

// Copies the records without owner or id, so the caller can read the result after the mutex is
// released. The order of adding is kept.
template <class Object>
auto committedRecords(const std::vector<Object>& objects) {
  std::vector<decltype(Object::record)> out;
  for (const Object& o : objects) {
    if (!o.owner.pending) out.push_back(o.record);
  }
  return out;
}

// Engine 0 marks an object that has outlived its session; real handles start at 1.
std::string ownerText(WfpEngineHandle engine) {
  return engine == 0 ? "none" : std::to_string(engine);
}

// Understands just one kind of condition, an application identifier compared for equality byte by
// byte. Any other field, match type or value type counts as no match, so a filter that carries one
// never permits anything in permitsApplication.
bool conditionMatches(const WfpFilterCondition& condition, const std::vector<uint8_t>& appId) {
  return condition.fieldKey == WfpConditionField::kAleAppId &&
         condition.matchType == WfpMatchType::kEqual &&
         condition.conditionValue.type == WfpDataType::kByteBlob &&
         condition.conditionValue.byteBlob == appId;
}

}  // namespace

// Builds the identifier without touching the file system, so the file need not exist.
// "C:\Dir\App.exe" loses its first two characters, and the rest is lower-cased and appended to the
// volume device. The drive letter does not reach the result: "D:\Dir\App.exe" gives the same
// bytes. "C:App.exe", having no backslash after the colon, is refused.
Result<std::vector<uint8_t>> SimWfp::appIdOf(std::string_view path) {
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                     path[1] == ':' && path[2] == '\\';
  // A POSIX path, as the engine kept in memory on a Linux host sees its programs, is its own
  // identifier: such file systems tell letter cases apart and have no volume devices.
  const bool posix = path.starts_with('/');
  if (!drive && !posix) return Error::system(win::kPathNotFound);
  std::string ntPath(posix ? path : kVolumeDevice);
  if (!posix) {
    for (char c : path.substr(2)) {
      // The cast to unsigned char is required: std::tolower is undefined for negative values,
      // which bytes above 0x7F have where char is signed.
      ntPath += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  std::vector<uint8_t> blob;
  // Low byte first, whatever the host's byte order: "a" (0x0061) becomes 61 00.
  for (char16_t unit : utf8ToUtf16(ntPath)) {
    blob.push_back(static_cast<uint8_t>(unit));
    blob.push_back(static_cast<uint8_t>(unit >> 8));
  }
  // The terminating NUL is part of the identifier, so a blob without it does not compare equal in
  // conditionMatches.
  blob.insert(blob.end(), {0, 0});
  return blob;
}

std::vector<WfpProvider> SimWfp::providers() const {
  std::lock_guard lock(mutex_);
  return committedRecords(providers_);
}

std::vector<WfpSublayer> SimWfp::sublayers() const {
  std::lock_guard lock(mutex_);
  return committedRecords(sublayers_);
}

std::vector<WfpFilter> SimWfp::filters() const {
  std::lock_guard lock(mutex_);
  return committedRecords(filters_);
}

size_t SimWfp::openSessions() const {
  std::lock_guard lock(mutex_);
  return engines_.size();
}

size_t SimWfp::outstandingMemory() const {
  std::lock_guard lock(mutex_);
  return memory_.size();
}

// Conditions are combined with "and", and a filter with no conditions matches every application.
// Weights and sublayers play no part. A path that appIdOf refuses gives false.
bool SimWfp::permitsApplication(WfpLayer layer, std::string_view path) const {
  Result<std::vector<uint8_t>> appId = appIdOf(path);
  if (!appId) return false;
  std::lock_guard lock(mutex_);
  return std::any_of(filters_.begin(), filters_.end(), [&](const Stored<WfpFilter>& f) {
    const WfpFilter& r = f.record;
    return !f.owner.pending && r.layerKey == layer && r.action == WfpActionType::kPermit &&
           std::all_of(r.filterCondition.begin(), r.filterCondition.end(),
                       [&](const WfpFilterCondition& c) { return conditionMatches(c, *appId); });
  });
}

// Starts again from the first entry each round because closeLocked erases the engine it is given,
// which would invalidate an iterator held across the call. Each session is closed by its own
// rules, dynamic or not.
void SimWfp::endProcess() {
  std::lock_guard lock(mutex_);
  while (!engines_.empty()) closeLocked(engines_.begin()->first);
}

// Sessions come in ascending handle order, objects in the order they were added. An open
// transaction shows on its session's line, while the objects it holds back are left out.
std::string SimWfp::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& [handle, engine] : engines_) {
    out += "session " + std::to_string(handle) + " " + wfpSessionText(engine.record) +
           " authn=" + std::to_string(engine.authnService) +
           " transaction=" + (engine.inTransaction ? "open" : "none") + "\n";
  }
  for (const auto& p : providers_) {
    if (p.owner.pending) continue;
    out += "provider " + wfpProviderText(p.record) + " owner=" + ownerText(p.owner.engine) + "\n";
  }
  for (const auto& l : sublayers_) {
    if (l.owner.pending) continue;
    out += "sublayer " + wfpSublayerText(l.record) + " owner=" + ownerText(l.owner.engine) + "\n";
  }
  for (const auto& f : filters_) {
    if (f.owner.pending) continue;
    out += "filter id=" + std::to_string(f.id) + " " + wfpFilterText(f.record) +
           " owner=" + ownerText(f.owner.engine) + "\n";
    for (const WfpFilterCondition& c : f.record.filterCondition) {
      out += "  condition " + wfpConditionText(c) + "\n";
    }
  }
  return out;
}

// Handles count up from 1 and are not reused, so a closed handle stays invalid and 0 is free to
// mean "no owner".
Result<WfpEngineHandle> SimWfp::engineOpen(uint32_t authnService, const WfpSession& session) {
  if (auto code = faults_.onCall("FwpmEngineOpen0")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  const WfpEngineHandle handle = nextEngine_++;
  Engine& engine = engines_[handle];
  engine.record = session;
  // The assigned key goes into the stored copy; the caller's session is left as it was. Filters
  // draw on the same counter.
  if (engine.record.sessionKey.isZero()) {
    engine.record.sessionKey = counterGuid(kAssignedKeyPrefix, nextKey_++);
  }
  engine.authnService = authnService;
  return handle;
}

Error SimWfp::engineClose(WfpEngineHandle engine) {
  if (auto code = faults_.onCall("FwpmEngineClose0")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  if (Error err = checkEngineLocked(engine)) return err;
  closeLocked(engine);
  return {};
}

// The duplicate check comes before the push, so a refused provider leaves the list unchanged.
Error SimWfp::providerAdd(WfpEngineHandle engine, const WfpProvider& provider) {
  if (auto code = faults_.onCall("FwpmProviderAdd0")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  if (Error err = checkEngineLocked(engine)) return err;
  if (keyTaken(providers_, &WfpProvider::providerKey, provider.providerKey)) {
    return Error::system(win::kFwpAlreadyExists);
  }
  providers_.push_back({provider, newOwnershipLocked(engine), 0});
  return {};
}

Error SimWfp::subLayerAdd(WfpEngineHandle engine, const WfpSublayer& sublayer) {
  if (auto code = faults_.onCall("FwpmSubLayerAdd0")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  if (Error err = checkEngineLocked(engine)) return err;
  if (keyTaken(sublayers_, &WfpSublayer::subLayerKey, sublayer.subLayerKey)) {
    return Error::system(win::kFwpAlreadyExists);
  }
  // The provider is optional, but one that is named must already be visible to this session, so
  // providers have to be added before the sublayers that refer to them.
  if (sublayer.providerKey &&
      !keyVisible(providers_, &WfpProvider::providerKey, *sublayer.providerKey, engine)) {
    return Error::system(win::kFwpProviderNotFound);
  }
  sublayers_.push_back({sublayer, newOwnershipLocked(engine), 0});
  return {};
}

Result<uint64_t> SimWfp::filterAdd(WfpEngineHandle engine, const WfpFilter& filter) {
  if (auto code = faults_.onCall("FwpmFilterAdd0")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  if (Error err = checkEngineLocked(engine)) return err;
  // A zero key asks for an assigned one, so there is nothing to compare yet.
  if (!filter.filterKey.isZero() && keyTaken(filters_, &WfpFilter::filterKey, filter.filterKey)) {
    return Error::system(win::kFwpAlreadyExists);
  }
  if (filter.providerKey &&
      !keyVisible(providers_, &WfpProvider::providerKey, *filter.providerKey, engine)) {
    return Error::system(win::kFwpProviderNotFound);
  }
  // Unlike the provider, the sublayer is mandatory: a zero subLayerKey is looked up like any
  // other.
  if (!keyVisible(sublayers_, &WfpSublayer::subLayerKey, filter.subLayerKey, engine)) {
    return Error::system(win::kFwpSublayerNotFound);
  }
  // The id is taken after all checks have passed, so a refused filter uses none up. An aborted one
  // does: if filter 1 is rolled back, the next gets id 2.
  Stored<WfpFilter> stored{filter, newOwnershipLocked(engine), nextFilterId_++};
  if (stored.record.filterKey.isZero()) {
    stored.record.filterKey = counterGuid(kAssignedKeyPrefix, nextKey_++);
  }
  filters_.push_back(std::move(stored));
  return filters_.back().id;
}

// The identifier is worked out before locking, since appIdOf uses no shared state. The address is
// only a token for freeMemory: the first is 0x10000, the next 0x10010, whatever the size of the
// data.
Result<WfpByteBlob> SimWfp::getAppIdFromFileName(std::u16string_view fileName) {
  if (auto code = faults_.onCall("FwpmGetAppIdFromFileName0")) return Error::system(*code);
  Result<std::vector<uint8_t>> appId = appIdOf(utf16UnitsToUtf8(fileName));
  if (!appId) return appId.error();
  std::lock_guard lock(mutex_);
  WfpByteBlob blob{nextMemory_, std::move(*appId)};
  nextMemory_ += 0x10;
  memory_[blob.memory] = blob.data.size();
  return blob;
}

// Zero is accepted as "nothing to free", which is unambiguous because addresses start at 0x10000.
// Addresses are not handed out twice, so a second free of the same block finds no entry.
void SimWfp::freeMemory(uint64_t memory) {
  if (memory == 0) return;
  std::lock_guard lock(mutex_);
  if (memory_.erase(memory) == 0) {
    // Freeing twice, or memory WFP never gave out, corrupts the heap on Windows.
    std::fprintf(stderr, "SimWfp: FwpmFreeMemory0 of unknown memory 0x%llX\n",
                 static_cast<unsigned long long>(memory));
    std::abort();
  }
}

// Each session can have one open transaction, independent of those of other sessions. It does not
// nest.
Error SimWfp::transactionBegin(WfpEngineHandle engine, uint32_t /*flags*/) {
  if (auto code = faults_.onCall("FwpmTransactionBegin0")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  if (Error err = checkEngineLocked(engine)) return err;
  Engine& state = engines_.at(engine);
  if (state.inTransaction) return Error::system(win::kFwpTxnInProgress);
  state.inTransaction = true;
  return {};
}

Error SimWfp::transactionCommit(WfpEngineHandle engine) {
  if (auto code = faults_.onCall("FwpmTransactionCommit0")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  if (Error err = checkEngineLocked(engine)) return err;
  Engine& state = engines_.at(engine);
  if (!state.inTransaction) return Error::system(win::kFwpNoTxnInProgress);
  // Visits all objects of the session, including those committed earlier, for which clearing the
  // flag changes nothing.
  forEachOwnedLocked(engine, [](Ownership& owner) { owner.pending = false; });
  state.inTransaction = false;
  return {};
}

Error SimWfp::transactionAbort(WfpEngineHandle engine) {
  if (auto code = faults_.onCall("FwpmTransactionAbort0")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  if (Error err = checkEngineLocked(engine)) return err;
  Engine& state = engines_.at(engine);
  if (!state.inTransaction) return Error::system(win::kFwpNoTxnInProgress);
  // Removes only pending objects; what the session added before this transaction stays.
  dropLocked(engine, true);
  state.inTransaction = false;
  return {};
}

Error SimWfp::checkEngineLocked(WfpEngineHandle engine) const {
  return engines_.count(engine) != 0 ? Error() : Error::system(win::kInvalidHandle);
}

// Outside a transaction the object starts out committed. The handle must have been checked first,
// as at() throws for an unknown one.
SimWfp::Ownership SimWfp::newOwnershipLocked(WfpEngineHandle engine) const {
  return {engine, engines_.at(engine).inTransaction};
}

// The inner lambda is generic because the three lists hold different element types.
template <class Change>
void SimWfp::forEachOwnedLocked(WfpEngineHandle engine, Change change) {
  auto apply = [&](auto& objects) {
    for (auto& o : objects) {
      if (o.owner.engine == engine) change(o.owner);
    }
  };
  apply(providers_);
  apply(sublayers_);
  apply(filters_);
}

// With `pendingOnly` the session's committed objects survive; without it everything the session
// added goes. Objects of other sessions are not touched.
void SimWfp::dropLocked(WfpEngineHandle engine, bool pendingOnly) {
  auto drop = [&](auto& objects) {
    std::erase_if(objects, [&](const auto& o) {
      return o.owner.engine == engine && (o.owner.pending || !pendingOnly);
    });
  };
  drop(providers_);
  drop(sublayers_);
  drop(filters_);
}

void SimWfp::closeLocked(WfpEngineHandle engine) {
  if (engines_.at(engine).record.flags & kWfpSessionFlagDynamic) {
    dropLocked(engine, false);
  } else {
    dropLocked(engine, true);  // closing aborts an open transaction
    // Has to follow the drop: once the owner is 0, dropLocked could no longer find the pending
    // objects, and they would remain hidden from every session with their keys still taken.
    forEachOwnedLocked(engine, [](Ownership& owner) { owner.engine = 0; });
  }
  // Comes last because the steps above still need the session's flags and handle.
  engines_.erase(engine);
}

}  // namespace hl::sim
