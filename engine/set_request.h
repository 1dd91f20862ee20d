// A parsed UAPI set request and the parser that builds it line by line. Parsing checks each
// value alone; whether the values fit together is checked against the device when applying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "engine/endpoint.h"
#include "engine/key.h"
#include "engine/obfuscation.h"
#include "engine/uapi_limits.h"

namespace hl::engine {

struct ObfuscationChanges {
  std::optional<uint16_t> jc, jmin, jmax, s1, s2;
  std::optional<uint32_t> h1, h2, h3, h4;

  // `current` with the changed values replaced.
  Obfuscation appliedTo(Obfuscation current) const;
};

// One public_key section.
struct PeerChange {
  PublicKey publicKey;
  bool remove = false;
  bool updateOnly = false;                // change the peer only if it exists
  std::optional<SecretKey> presharedKey;  // all zero: remove
  std::optional<Endpoint> endpoint;
  std::optional<uint16_t> persistentKeepalive;
  bool replaceAllowedIps = false;
  std::vector<IpPrefix> allowedIps;  // added after the replacement, in order
};

struct SetRequest {
  std::optional<SecretKey> privateKey;  // all zero: remove
  std::optional<uint16_t> listenPort;
  std::optional<uint32_t> fwmark;
  ObfuscationChanges obfuscation;
  bool replacePeers = false;
  std::vector<PeerChange> peers;  // applied in order; a key may appear more than once
};

class SetParser {
 public:
  // Takes one line without its line feed. After the first invalid line the rest is only
  // counted, so a client can still be read to the end of its request.
  void addLine(std::string_view line);
  // True once the request exceeds the size bound: a reader may stop reading it.
  bool tooLarge() const { return bytes_ > kMaxRequestBytes; }
  // The request, or the error of its first invalid line. Call once.
  Result<SetRequest> finish();

 private:
  Error parseLine(std::string_view line);
  Error parseInterfaceKey(std::string_view key, std::string_view value);
  Error parsePeerKey(std::string_view key, std::string_view value);

  SetRequest request_;
  Error error_;
  size_t lines_ = 0;
  size_t bytes_ = 0;
};

}  // namespace hl::engine
