/*
 * Turns the key=value lines of a set operation into a SetRequest, fed line by line through addLine
 * and collected with finish. Lines before the first public_key fill the interface fields; each
 * public_key opens a peer section, and the lines after it belong to that section. Two tables pair
 * a key with the function that parses its value straight into the request. The first error is
 * kept, and finish returns it in place of the partly filled request.
 */
#include "engine/set_request.h"

#include <array>
#include <string>

#include "base/format.h"
#include "base/parse_int.h"
#include "engine/allowed_ip.h"

namespace hl::engine {
namespace {

// Decimal without sign that fits the target type.
template <class T>
bool parseNumber(std::string_view text, std::optional<T>& out) {
  // The bit limit follows the target's width: a two-byte T takes 65535 and refuses 65536, so the
  // cast below loses nothing. On failure `out` keeps what it held.
  auto value = parseUnsigned(text, 8 * sizeof(T));
  if (!value) return false;
  out = static_cast<T>(*value);
  return true;
}

// "true" sets the flag; "false" is accepted and changes nothing.
bool parseFlag(std::string_view text, bool& out) {
  if (text == "true") {
    out = true;
    return true;
  }
  return text == "false";
}

// An all-zero key passes without a public key being derived. A refused key may stay in `out`, but
// the line's error keeps finish from returning the request.
bool parsePrivateKey(std::string_view text, std::optional<SecretKey>& out) {
  out = parseSecretKeyHex(text);
  // A key whose public key would be degenerate cannot take part in a handshake.
  return out && (out->isZero() || publicKeyOf(*out));
}

// `parse` is a plain function pointer, so table entries are lambdas without captures or free
// functions, and reach the request only through `target`. False means a bad value; the caller
// words the error.
template <class Target>
struct KeyRule {
  std::string_view key;
  bool (*parse)(Target& target, std::string_view value);
};

// A repeated number or key overwrites the earlier one: jc=3 followed by jc=5 leaves 5.
const std::array<KeyRule<SetRequest>, 13> kInterfaceRules = {{
    {"private_key",
     [](SetRequest& r, std::string_view v) { return parsePrivateKey(v, r.privateKey); }},
    {"listen_port", [](SetRequest& r, std::string_view v) { return parseNumber(v, r.listenPort); }},
    {"fwmark", [](SetRequest& r, std::string_view v) { return parseNumber(v, r.fwmark); }},
    {"replace_peers",
     [](SetRequest& r, std::string_view v) { return parseFlag(v, r.replacePeers); }},
    {"jc", [](SetRequest& r, std::string_view v) { return parseNumber(v, r.obfuscation.jc); }},
    {"jmin", [](SetRequest& r, std::string_view v) { return parseNumber(v, r.obfuscation.jmin); }},
    {"jmax", [](SetRequest& r, std::string_view v) { return parseNumber(v, r.obfuscation.jmax); }},
    {"s1", [](SetRequest& r, std::string_view v) { return parseNumber(v, r.obfuscation.s1); }},
    {"s2", [](SetRequest& r, std::string_view v) { return parseNumber(v, r.obfuscation.s2); }},
    {"h1", [](SetRequest& r, std::string_view v) { return parseNumber(v, r.obfuscation.h1); }},
    {"h2", [](SetRequest& r, std::string_view v) { return parseNumber(v, r.obfuscation.h2); }},
    {"h3", [](SetRequest& r, std::string_view v) { return parseNumber(v, r.obfuscation.h3); }},
    {"h4", [](SetRequest& r, std::string_view v) { return parseNumber(v, r.obfuscation.h4); }},
}};

bool parseEndpoint(PeerChange& peer, std::string_view text) {
  peer.endpoint = Endpoint::parse(text);
  return peer.endpoint.has_value();
}

// With allowed_ip A, then this key as true, then allowed_ip B, the section ends up holding only B.
// The flag later makes applyPeerChange clear the peer's configured prefixes as well.
bool parseReplaceAllowedIps(PeerChange& peer, std::string_view text) {
  if (!parseFlag(text, peer.replaceAllowedIps)) return false;
  // Lines are applied in order: a replacement also drops what this section added before it.
  if (peer.replaceAllowedIps) peer.allowedIps.clear();
  return true;
}

bool parseAllowedIpLine(PeerChange& peer, std::string_view text) {
  auto prefix = parseAllowedIp(text);
  if (!prefix) return false;
  peer.allowedIps.push_back(*prefix);
  return true;
}

// public_key has no entry because parseLine handles it before any lookup. protocol_version is
// checked but stores nothing.
const std::array<KeyRule<PeerChange>, 8> kPeerRules = {{
    {"remove", [](PeerChange& p, std::string_view v) { return parseFlag(v, p.remove); }},
    {"update_only", [](PeerChange& p, std::string_view v) { return parseFlag(v, p.updateOnly); }},
    {"preshared_key",
     [](PeerChange& p, std::string_view v) {
       p.presharedKey = parseSecretKeyHex(v);
       return p.presharedKey.has_value();
     }},
    {"endpoint", parseEndpoint},
    {"persistent_keepalive_interval",
     [](PeerChange& p, std::string_view v) { return parseNumber(v, p.persistentKeepalive); }},
    {"replace_allowed_ips", parseReplaceAllowedIps},
    {"allowed_ip", parseAllowedIpLine},
    {"protocol_version", [](PeerChange&, std::string_view v) { return v == "1"; }},
}};

template <class Target, size_t N>
const KeyRule<Target>* findRule(const std::array<KeyRule<Target>, N>& rules, std::string_view key) {
  for (const auto& rule : rules) {
    if (rule.key == key) return &rule;
  }
  return nullptr;
}

}  // namespace

// Works on a copy, so checkSetRequest can try the outcome without touching the configuration. A
// request with only s1=15 changes s1 and keeps the other eight values.
Obfuscation ObfuscationChanges::appliedTo(Obfuscation current) const {
  current.jc = jc.value_or(current.jc);
  current.jmin = jmin.value_or(current.jmin);
  current.jmax = jmax.value_or(current.jmax);
  current.s1 = s1.value_or(current.s1);
  current.s2 = s2.value_or(current.s2);
  current.h1 = h1.value_or(current.h1);
  current.h2 = h2.value_or(current.h2);
  current.h3 = h3.value_or(current.h3);
  current.h4 = h4.value_or(current.h4);
  return current;
}

void SetParser::addLine(std::string_view line) {
  ++lines_;
  // One more for the line break: a line of 10 characters counts as 11.
  bytes_ += line.size() + 1;
  // Later lines are still counted but no longer parsed, so the error reported is the first one.
  if (error_) return;
  if (line.size() > kMaxLineBytes) {
    error_ = Error::text("line " + std::to_string(lines_) + " is too long");
  } else if (tooLarge()) {
    error_ = Error::text("request is too large");
  } else if (auto error = parseLine(line)) {
    error_ = Error::wrap("line " + std::to_string(lines_), std::move(error));
  }
}

Result<SetRequest> SetParser::finish() {
  if (error_) return error_;
  // Moves the request out, so finish is meant to be called once.
  return std::move(request_);
}

Error SetParser::parseLine(std::string_view line) {
  // Splits at the first "=", so "a=b=c" gives key "a" and value "b=c".
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return Error::text("missing \"=\"");
  const std::string_view key = line.substr(0, equals);
  const std::string_view value = line.substr(equals + 1);
  if (key == "public_key") {
    auto publicKey = parsePublicKeyHex(value);
    // The all-zero key is no point of the curve a peer could hold.
    if (!publicKey || publicKey->isZero()) return Error::text("invalid value for \"public_key\"");
    // A key seen before still opens a new section; both are applied in order.
    request_.peers.emplace_back().publicKey = *publicKey;
    return {};
  }
  if (request_.peers.empty()) return parseInterfaceKey(key, value);
  return parsePeerKey(key, value);
}

Error SetParser::parseInterfaceKey(std::string_view key, std::string_view value) {
  if (const auto* rule = findRule(kInterfaceRules, key)) {
    if (rule->parse(request_, value)) return {};
    // Names the key but not the value, which may be key material.
    return Error::text("invalid value for " + quote(key));
  }
  // A peer key placed too early gets its own message, apart from a key that neither table knows.
  if (findRule(kPeerRules, key)) return Error::text(quote(key) + " before any public_key");
  return Error::text("unknown key " + quote(key));
}

Error SetParser::parsePeerKey(std::string_view key, std::string_view value) {
  const auto* rule = findRule(kPeerRules, key);
  if (rule == nullptr) return Error::text("unknown peer key " + quote(key));
  // back() needs at least one section; parseLine comes here only once a public_key has opened one.
  if (rule->parse(request_.peers.back(), value)) return {};
  return Error::text("invalid value for " + quote(key));
}

}  // namespace hl::engine
