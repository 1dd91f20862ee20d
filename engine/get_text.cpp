/*
 * Renders a device configuration as answer text by running one writer twice over the same inputs:
 * first into a sink that only adds up lengths, then into one that appends to a buffer created with
 * that total. uapiGetAnswer settles the listen port and collects the peer statuses before either
 * pass, so counters that move in between cannot make the written text longer than the measured
 * one. Anything added to the writer has to go through the sink to be counted.
 */
#include "engine/get_text.h"

#include <sodium.h>

#include <string>
#include <vector>

namespace hl::engine {
namespace {

// Measures the answer on a first pass and writes it on a second, so the text is reserved once.
class LineSink {
 public:
  explicit LineSink(SecretText* out) : out_(out) {}

  void line(std::string_view key, std::string_view value) {
    // The 2 stands for the "=" and the line feed: "fwmark" with value "51" counts 6 + 2 + 2 = 10
    // bytes.
    size_ += key.size() + value.size() + 2;
    // A null target makes this the measuring pass, so the size has to be updated before this
    // return.
    if (out_ == nullptr) return;
    out_->append(key);
    out_->append("=");
    out_->append(value);
    out_->append("\n");
  }
  void number(std::string_view key, uint64_t value) { line(key, std::to_string(value)); }
  void numberIfSet(std::string_view key, uint64_t value) {
    if (value != 0) number(key, value);
  }
  void key(std::string_view name, const uint8_t* bytes) {
    KeyHexText hex;
    keyHex(bytes, hex);
    line(name, std::string_view(hex.data(), kKeyHexSize));
    // Wipes the terminator too, and in both passes, since measuring also puts the key's digits on
    // the stack.
    sodium_memzero(hex.data(), hex.size());
  }
  // The status line and the empty line that ends the answer.
  void end() {
    line("errno", "0");
    size_ += 1;
    if (out_ != nullptr) out_->append("\n");
  }
  size_t size() const { return size_; }

 private:
  SecretText* out_;
  size_t size_ = 0;
};

void writeInterface(const DeviceConfig& config, uint16_t listenPort, LineSink& sink) {
  if (config.privateKey()) sink.key("private_key", config.privateKey()->data());
  sink.number("listen_port", listenPort);
  sink.numberIfSet("fwmark", config.fwmark);
  const Obfuscation& o = config.obfuscation;
  sink.numberIfSet("jc", o.jc);
  sink.numberIfSet("jmin", o.jmin);
  sink.numberIfSet("jmax", o.jmax);
  sink.numberIfSet("s1", o.s1);
  sink.numberIfSet("s2", o.s2);
  sink.numberIfSet("h1", o.h1);
  sink.numberIfSet("h2", o.h2);
  sink.numberIfSet("h3", o.h3);
  sink.numberIfSet("h4", o.h4);
}

void writePeer(const PublicKey& publicKey, const PeerConfig& peer, const PeerStatus& status,
               LineSink& sink) {
  sink.key("public_key", publicKey.bytes.data());
  // Not conditional, unlike the private key: a peer whose preshared key is all zero gets a line of
  // 64 zeros.
  sink.key("preshared_key", peer.presharedKey.data());
  sink.line("protocol_version", "1");
  if (status.endpoint) sink.line("endpoint", status.endpoint->text());
  sink.line("last_handshake_time_sec", std::to_string(status.counters.lastHandshakeSec));
  sink.line("last_handshake_time_nsec", std::to_string(status.counters.lastHandshakeNsec));
  sink.number("tx_bytes", status.counters.txBytes);
  sink.number("rx_bytes", status.counters.rxBytes);
  sink.number("persistent_keepalive_interval", peer.persistentKeepalive);
  peer.allowedIps().forEach([&](const IpPrefix& prefix, const std::monostate&) {
    sink.line("allowed_ip", prefix.text());
  });
}

// The peers' statuses, read once so that both passes write the same text.
std::vector<PeerStatus> statusesOf(const DeviceConfig& config, const DeviceObserver* live) {
  std::vector<PeerStatus> statuses;
  config.peers().forEach([&](const PublicKey& key, const PeerConfig& peer) {
    // A live status replaces the endpoint and the counters together. If it has no endpoint, the
    // endpoint line is left out even when the configuration holds one.
    std::optional<PeerStatus> status = live ? live->peerStatus(key) : std::nullopt;
    statuses.push_back(status ? *status : PeerStatus{peer.endpoint, peer.counters});
  });
  return statuses;
}

void writeAnswer(const DeviceConfig& config, uint16_t listenPort,
                 const std::vector<PeerStatus>& statuses, LineSink& sink) {
  writeInterface(config, listenPort, sink);
  // Statuses are matched to peers by position, not by key. That holds because statusesOf pushed
  // one entry per peer in this same iteration order; skipping a peer in either place would shift
  // the rest.
  size_t next = 0;
  config.peers().forEach([&](const PublicKey& key, const PeerConfig& peer) {
    writePeer(key, peer, statuses[next++], sink);
  });
  sink.end();
}

}  // namespace

SecretText uapiGetAnswer(const DeviceConfig& config, const DeviceObserver* live) {
  const std::vector<PeerStatus> statuses = statusesOf(config, live);
  const std::optional<uint16_t> bound = live ? live->boundPort() : std::nullopt;
  // With 0 configured and sockets bound to 51820, the answer says 51820.
  const uint16_t listenPort = bound.value_or(config.listenPort);
  LineSink measure(nullptr);
  writeAnswer(config, listenPort, statuses, measure);
  SecretText answer(measure.size());
  LineSink write(&answer);
  writeAnswer(config, listenPort, statuses, write);
  return answer;
}

}  // namespace hl::engine
