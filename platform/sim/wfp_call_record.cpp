/*
 * Stands in front of another WFP engine and writes one line per call with the function's name, its
 * arguments and the outcome. Each method forwards the call first, since the line needs the result,
 * then passes the line to `write_` and returns the result unchanged. Failed calls are recorded as
 * well.
 */
#include "platform/sim/wfp_call_record.h"

#include "base/format.h"
#include "base/utf.h"
#include "platform/sim/sim_wfp_text.h"

namespace hl::sim {
namespace {

// An Error tests true when it holds a failure. One with a code prints it in hex, so code 5 gives "
// -> error=0x5"; one without falls back to its message.
std::string outcome(const Error& err) {
  if (!err) return " -> ok";
  return err.code() ? " -> error=" + wfpHex(*err.code()) : " -> error " + quote(err.message());
}

// `describe` runs only on success, so it may use the value freely; failures take the overload
// above.
template <class T, class Describe>
std::string outcome(const Result<T>& result, Describe describe) {
  return result ? " -> " + describe(*result) : outcome(result.error());
}

std::string engineText(WfpEngineHandle engine) {
  return " engine=" + std::to_string(engine);
}

}  // namespace

Result<WfpEngineHandle> WfpCallRecord::engineOpen(uint32_t authnService,
                                                  const WfpSession& session) {
  Result<WfpEngineHandle> engine = engine_.engineOpen(authnService, session);
  // Shows the session as the caller passed it: a zero key stays zero here even if the engine
  // assigned one to its own copy.
  write_("FwpmEngineOpen0 authn=" + std::to_string(authnService) + " session={" +
         wfpSessionText(session) + "}" +
         outcome(engine, [](WfpEngineHandle h) { return "engine=" + std::to_string(h); }));
  return engine;
}

Error WfpCallRecord::engineClose(WfpEngineHandle engine) {
  Error err = engine_.engineClose(engine);
  write_("FwpmEngineClose0" + engineText(engine) + outcome(err));
  return err;
}

Error WfpCallRecord::providerAdd(WfpEngineHandle engine, const WfpProvider& provider) {
  Error err = engine_.providerAdd(engine, provider);
  write_("FwpmProviderAdd0" + engineText(engine) + " provider={" + wfpProviderText(provider) + "}" +
         outcome(err));
  return err;
}

Error WfpCallRecord::subLayerAdd(WfpEngineHandle engine, const WfpSublayer& sublayer) {
  Error err = engine_.subLayerAdd(engine, sublayer);
  write_("FwpmSubLayerAdd0" + engineText(engine) + " sublayer={" + wfpSublayerText(sublayer) + "}" +
         outcome(err));
  return err;
}

// The conditions are joined inside the filter's braces to keep the call on one line. A filter
// without any reads "conditions=[]". The id comes from the engine and so stands in the outcome.
Result<uint64_t> WfpCallRecord::filterAdd(WfpEngineHandle engine, const WfpFilter& filter) {
  Result<uint64_t> id = engine_.filterAdd(engine, filter);
  std::string conditions;
  for (const WfpFilterCondition& condition : filter.filterCondition) {
    conditions += (conditions.empty() ? "" : ", ") + wfpConditionText(condition);
  }
  write_("FwpmFilterAdd0" + engineText(engine) + " filter={" + wfpFilterText(filter) +
         " conditions=[" + conditions + "]}" +
         outcome(id, [](uint64_t i) { return "id=" + std::to_string(i); }));
  return id;
}

// The address recorded here is the one a later FwpmFreeMemory0 line shows, which lets the two be
// paired.
Result<WfpByteBlob> WfpCallRecord::getAppIdFromFileName(std::u16string_view fileName) {
  Result<WfpByteBlob> blob = engine_.getAppIdFromFileName(fileName);
  write_("FwpmGetAppIdFromFileName0 fileName=" + quote(utf16UnitsToUtf8(fileName)) +
         outcome(blob, [](const WfpByteBlob& b) {
           return "memory=" + wfpHex(b.memory) + " " + wfpBlobText(b.data);
         }));
  return blob;
}

// The engine is called even for 0. Since recording comes second, a free that makes SimWfp abort
// leaves no line.
void WfpCallRecord::freeMemory(uint64_t memory) {
  engine_.freeMemory(memory);
  // Freeing nothing reaches no WFP function, so there is no call to record.
  if (memory != 0) write_("FwpmFreeMemory0 memory=" + wfpHex(memory));
}

// The flags are recorded even though SimWfp ignores them, so the text shows what the caller asked
// for.
Error WfpCallRecord::transactionBegin(WfpEngineHandle engine, uint32_t flags) {
  Error err = engine_.transactionBegin(engine, flags);
  write_("FwpmTransactionBegin0" + engineText(engine) + " flags=" + wfpHex(flags) + outcome(err));
  return err;
}

Error WfpCallRecord::transactionCommit(WfpEngineHandle engine) {
  Error err = engine_.transactionCommit(engine);
  write_("FwpmTransactionCommit0" + engineText(engine) + outcome(err));
  return err;
}

Error WfpCallRecord::transactionAbort(WfpEngineHandle engine) {
  Error err = engine_.transactionAbort(engine);
  write_("FwpmTransactionAbort0" + engineText(engine) + outcome(err));
  return err;
}

}  // namespace hl::sim
