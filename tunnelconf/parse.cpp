/*
 * Turns configuration text into a TunnelConfig in one pass over its lines. A line loses its
 * comment and outer spaces, then either switches the section or is split into a key and a value,
 * and the lower-cased key finds a setter in the current section's table. Setters write to the
 * interface or to the peer being collected, which joins the list at the next section header or the
 * end of the text. Rules about the whole file, such as the need for a private key, are checked
 * after the last line. The first error ends the work.
 */
#include "tunnelconf/parse.h"

#include <functional>
#include <map>
#include <optional>

#include "base/format.h"
#include "base/parse_int.h"
#include "tunnelconf/name.h"
#include "tunnelconf/values.h"

namespace hl {
namespace {

// Changes only A to Z and keeps the length, so an offset found in the result also fits the
// original text; the redaction below depends on that.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Where the value begins in a trimmed line that starts with a secret key's name, or npos. The
// whole line is an error's offender when it lacks a section, an equals sign or a value, and
// such a line may still hold the key; so is the text before the first equals sign, which holds
// the key when the key's own padding is that sign.
size_t secretValueStart(std::string_view line) {
  // A UTF-8 byte-order mark stays part of the first line.
  const size_t start = line.starts_with("\xef\xbb\xbf") ? 3 : 0;
  const std::string lower = asciiLower(line);
  for (std::string_view name : {"privatekey", "presharedkey"}) {
    if (lower.compare(start, name.size(), name) != 0) continue;
    const size_t end = start + name.size();
    // A letter or digit after the name makes it a longer word, so "privatekeys" is not taken for
    // the key. A line that ends right after the name gets a space here and goes on.
    const char next = lower.size() > end ? lower[end] : ' ';
    if ((next >= 'a' && next <= 'z') || (next >= '0' && next <= '9')) continue;
    // For "PrivateKey = abc" the name ends at 10 and the search stops at 13, where "abc" begins.
    return lower.find_first_not_of(" \t:=", end);
  }
  return std::string_view::npos;
}

// The line as an error may show it: a secret key's value is replaced.
std::string withSecretRedacted(std::string_view line) {
  const size_t valueStart = secretValueStart(line);
  // npos is larger than any size, so a line without a secret key, or with only its name, is
  // returned whole.
  if (valueStart >= line.size()) return std::string(line);
  return std::string(line.substr(0, valueStart)) + std::string(kRedacted);
}

enum class Section { kNone, kInterface, kPeer };

// Holds the state of one parse and gives its configuration away at the end, so an object serves
// one text only.
class ConfigParser {
 public:
  ConfigParser(std::string_view name, Variant variant) : variant_(variant) {
    config_.name = std::string(name);
    // Lines that set the MTU accept 576 and above, so 0 can only mean that the file gave none.
    config_.interface.mtu = variant == Variant::kHushlink ? 1420 : 0;
  }

  Result<TunnelConfig> parse(std::string_view text) {
    size_t start = 0;
    // The bound includes text.size(), which gives an empty text, or the rest after a final
    // newline, one blank pass. When no newline is left, end is text.size(), and start then moves
    // past it to end the loop.
    while (start <= text.size()) {
      const size_t end = std::min(text.find('\n', start), text.size());
      if (Error error = parseLine(text.substr(start, end - start))) return error;
      start = end + 1;
    }
    // The last peer has no header after it, so it would be lost without this call.
    endPendingPeer();
    if (!privateKeySeen_) {
      return ConfigParseError("An interface must have a private key", "[none specified]");
    }
    for (const TunnelPeer& peer : config_.peers) {
      if (peer.publicKey.isZero()) {
        return ConfigParseError("All peers must have public keys", "[none specified]");
      }
    }
    return std::move(config_);
  }

 private:
  using Setter = std::function<Error(ConfigParser&, std::string_view value)>;

  Error parseLine(std::string_view raw) {
    // The cut at '#' comes before anything else, so a value cannot contain one: "PreUp = abc#def"
    // stores "abc".
    const std::string_view line = trimSpace(raw.substr(0, raw.find('#')));
    if (line.empty()) return {};
    const std::string lower = asciiLower(line);
    if (lower == "[interface]") {
      endPendingPeer();
      section_ = Section::kInterface;
      return {};
    }
    if (lower == "[peer]") {
      endPendingPeer();
      pendingPeer_.emplace();
      section_ = Section::kPeer;
      return {};
    }
    if (section_ == Section::kNone) {
      return ConfigParseError("Line must occur in a section", withSecretRedacted(line));
    }
    // The first sign splits the line, which leaves the padding of a base64 key in the value.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return ConfigParseError("Config key is missing an equals separator",
                              withSecretRedacted(line));
    }
    const std::string key = asciiLower(trimSpace(line.substr(0, equals)));
    const std::string_view value = trimSpace(line.substr(equals + 1));
    // Tested before the key is looked up, so "Nonsense =" is reported for its value, not for its
    // key.
    if (value.empty()) return ConfigParseError("Key must have a value", withSecretRedacted(line));
    const auto& table = section_ == Section::kInterface ? interfaceKeys() : peerKeys();
    const auto setter = table.find(key);
    if (setter == table.end()) {
      return ConfigParseError(section_ == Section::kInterface ? "Invalid key for [Interface] section"
                                                              : "Invalid key for [Peer] section",
                              withSecretRedacted(key));
    }
    return setter->second(*this, value);
  }

  // Does nothing when no peer is open, so both section headers can call it.
  void endPendingPeer() {
    if (pendingPeer_) config_.peers.push_back(std::move(*pendingPeer_));
    pendingPeer_.reset();
  }

  // Both tables are built on first use and then shared by all parsers, which works because a
  // setter gets its parser as an argument and stores none.
  const std::map<std::string, Setter, std::less<>>& interfaceKeys() const {
    static const auto kHushlink = buildInterfaceKeys(Variant::kHushlink);
    static const auto kCorelink = buildInterfaceKeys(Variant::kCorelink);
    return variant_ == Variant::kHushlink ? kHushlink : kCorelink;
  }

  static std::map<std::string, Setter, std::less<>> buildInterfaceKeys(Variant variant) {
    // Keys are in lower case because parseLine lowers what it looks up.
    std::map<std::string, Setter, std::less<>> keys = {
        {"privatekey", [](ConfigParser& p, std::string_view v) -> Error {
           auto key = parseSecretKey(v);
           if (!key) return key.error();
           p.config_.interface.privateKey = *key;
           p.privateKeySeen_ = true;
           return {};
         }},
        {"listenport", [](ConfigParser& p, std::string_view v) -> Error {
           auto port = parsePort(v);
           if (!port) return port.error();
           p.config_.interface.listenPort = *port;
           return {};
         }},
        {"mtu", [](ConfigParser& p, std::string_view v) -> Error {
           auto mtu = parseBoundedDecimal(v, 576, 65535, "Invalid MTU");
           if (!mtu) return mtu.error();
           p.config_.interface.mtu = static_cast<uint16_t>(*mtu);
           return {};
         }},
        {"address", [](ConfigParser& p, std::string_view v) -> Error {
           return p.appendPrefixes(v, p.config_.interface.addresses);
         }},
        {"dns", [](ConfigParser& p, std::string_view v) -> Error { return p.appendDns(v); }},
        {"preup", hookSetter(&TunnelInterface::preUp)},
        {"postup", hookSetter(&TunnelInterface::postUp)},
        {"predown", hookSetter(&TunnelInterface::preDown)},
        {"postdown", hookSetter(&TunnelInterface::postDown)},
        {"table", [](ConfigParser& p, std::string_view v) { return p.setTable(v); }},
    };
    if (variant == Variant::kHushlink) {
      keys.emplace("jc", smallSetter(&TunnelInterface::jc, "junkPacketCount"));
      keys.emplace("jmin", smallSetter(&TunnelInterface::jmin, "junkPacketMinSize"));
      keys.emplace("jmax", smallSetter(&TunnelInterface::jmax, "junkPacketMaxSize"));
      keys.emplace("s1", smallSetter(&TunnelInterface::s1, "initPacketJunkSize"));
      keys.emplace("s2", smallSetter(&TunnelInterface::s2, "responsePacketJunkSize"));
      keys.emplace("h1", headerSetter(&TunnelInterface::h1, "initPacketMagicHeader"));
      keys.emplace("h2", headerSetter(&TunnelInterface::h2, "responsePacketMagicHeader"));
      keys.emplace("h3", headerSetter(&TunnelInterface::h3, "underloadPacketMagicHeader"));
      keys.emplace("h4", headerSetter(&TunnelInterface::h4, "transportPacketMagicHeader"));
    }
    return keys;
  }

  // The setters use pendingPeer_ without a test. It holds a peer whenever this table is consulted,
  // because the [Peer] header fills it.
  static const std::map<std::string, Setter, std::less<>>& peerKeys() {
    static const std::map<std::string, Setter, std::less<>> kKeys = {
        {"publickey", [](ConfigParser& p, std::string_view v) -> Error {
           // An error here shows the key as written, since it is public; the two secret keys go
           // through parseSecretKey, whose errors say [redacted].
           auto key = parseKey(v);
           if (!key) return key.error();
           p.pendingPeer_->publicKey = *key;
           return {};
         }},
        {"presharedkey", [](ConfigParser& p, std::string_view v) -> Error {
           auto key = parseSecretKey(v);
           if (!key) return key.error();
           p.pendingPeer_->presharedKey = *key;
           return {};
         }},
        {"allowedips", [](ConfigParser& p, std::string_view v) -> Error {
           return p.appendPrefixes(v, p.pendingPeer_->allowedIPs);
         }},
        {"endpoint", [](ConfigParser& p, std::string_view v) -> Error {
           auto endpoint = parseEndpoint(v);
           if (!endpoint) return endpoint.error();
           p.pendingPeer_->endpoint = std::move(*endpoint);
           return {};
         }},
        {"persistentkeepalive", [](ConfigParser& p, std::string_view v) -> Error {
           if (v == "off") {
             p.pendingPeer_->persistentKeepalive = 0;
             return {};
           }
           auto seconds = parseBoundedDecimal(v, 0, 65535, "Invalid persistent keepalive");
           if (!seconds) return seconds.error();
           p.pendingPeer_->persistentKeepalive = static_cast<uint16_t>(*seconds);
           return {};
         }},
    };
    return kKeys;
  }

  static Setter hookSetter(std::string TunnelInterface::*field) {
    return [field](ConfigParser& p, std::string_view v) -> Error {
      p.config_.interface.*field = std::string(v);
      return {};
    };
  }

  static Setter smallSetter(uint16_t TunnelInterface::*field, std::string name) {
    // The closure owns the reason, which serves numbers out of range: "Jc = 65536" gives "Invalid
    // junkPacketCount".
    return [field, reason = "Invalid " + name](ConfigParser& p, std::string_view v) -> Error {
      auto value = parseBoundedDecimal(v, 0, 65535, reason);
      if (!value) return value.error();
      p.config_.interface.*field = static_cast<uint16_t>(*value);
      return {};
    };
  }

  static Setter headerSetter(uint32_t TunnelInterface::*field, std::string name) {
    return [field, reason = "Invalid " + name](ConfigParser& p, std::string_view v) -> Error {
      auto value = parseBoundedDecimal(v, 0, 4294967295, reason);
      if (!value) return value.error();
      p.config_.interface.*field = static_cast<uint32_t>(*value);
      return {};
    };
  }

  // Adds to what earlier lines left, so several Address lines build one list. Items before a bad
  // one stay in the list, but parse then returns the error in place of the configuration.
  Error appendPrefixes(std::string_view value, std::vector<IpPrefix>& into) const {
    auto items = parseList(value);
    if (!items) return items.error();
    for (std::string_view item : *items) {
      auto prefix = parsePrefix(item, variant_);
      if (!prefix) return prefix.error();
      into.push_back(std::move(*prefix));
    }
    return {};
  }

  Error appendDns(std::string_view value) {
    auto items = parseList(value);
    if (!items) return items.error();
    for (std::string_view item : *items) {
      // An item that is no server address is not an error but a search domain, such as
      // "corp.example".
      if (auto server = parseDnsServer(item, variant_)) {
        config_.interface.dns.push_back(std::move(*server));
      } else {
        config_.interface.dnsSearch.emplace_back(item);
      }
    }
    return {};
  }

  Error setTable(std::string_view value) {
    // Compared in exact case, unlike keys: "Off" falls through to the number check and fails.
    if (value == "off") {
      config_.interface.tableOff = true;
      return {};
    }
    if (value != "auto" && value != "main") {
      // A numbered table is accepted and has no effect on Windows.
      if (Error error = parseUnsigned(value, 32).error()) return error;
    }
    // A later line overrides an earlier "off".
    config_.interface.tableOff = false;
    return {};
  }

  const Variant variant_;
  TunnelConfig config_;
  Section section_ = Section::kNone;
  std::optional<TunnelPeer> pendingPeer_;
  bool privateKeySeen_ = false;
};

}  // namespace

Error ConfigParseError(std::string_view reason, std::string_view offender) {
  return Error::text(std::string(reason) + ": " + quote(offender));
}

Result<TunnelConfig> ParseTunnelConfig(std::string_view text, std::string_view name,
                                       Variant variant) {
  if (!IsValidTunnelName(name, variant)) return ConfigParseError("Tunnel name is not valid", name);
  return ConfigParser(name, variant).parse(text);
}

}  // namespace hl
