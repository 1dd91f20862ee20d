/*
 * Serialises a parsed configuration into the byte buffer that WireGuardNT takes.
 * BuildDriverConfiguration merges the peers, sizes the buffer from the merged list and then walks
 * that list with a cursor, writing each peer's record directly before its allowed IPs. The records
 * carry counts instead of offsets, so the size, the counts and the cursor steps must all come from
 * the same merged list.
 */
#include <cstring>

#include "base/parse_int.h"
#include "platform/wireguardnt_layout.h"
#include "tunnelconf/engine_config.h"
#include "tunnelconf/peer_merge.h"

namespace hl {
namespace {

using namespace wireguardnt;

// Writes little-endian integers and raw bytes into a record of the buffer.
class RecordWriter {
 public:
  explicit RecordWriter(uint8_t* record) : record_(record) {}
  void u8(size_t offset, uint8_t value) { record_[offset] = value; }
  void u16(size_t offset, uint16_t value) { little(offset, value, 2); }
  void u32(size_t offset, uint32_t value) { little(offset, value, 4); }
  void u64(size_t offset, uint64_t value) { little(offset, value, 8); }
  void bytes(size_t offset, const uint8_t* data, size_t size) {
    std::memcpy(record_ + offset, data, size);
  }
  // A socket address holds its port in network order, unlike the other integers here: 443 (0x01BB)
  // is stored as 01 BB.
  void bigEndian16(size_t offset, uint16_t value) {
    record_[offset] = static_cast<uint8_t>(value >> 8);
    record_[offset + 1] = static_cast<uint8_t>(value);
  }

 private:
  // Stores the lowest byte first on any host: 51820 (0xCA6C) with width 2 becomes 6C CA. Nothing
  // checks bounds, so the offset must lie within a record the buffer was sized for.
  void little(size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) record_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  uint8_t* record_;
};

// Fills the endpoint when the host is an address; false when it is not.
bool writeEndpoint(RecordWriter endpoint, const PeerEndpoint& peerEndpoint) {
  auto address = IpAddress::parse(peerEndpoint.host, true);
  // Nothing has been written yet, so a host name leaves the endpoint all zero.
  if (!address) return false;
  if (address->isV4()) {
    endpoint.u16(sockaddr_field::kFamily, kAfInet);
    endpoint.bigEndian16(sockaddr_field::kPort, peerEndpoint.port);
    endpoint.bytes(sockaddr_field::kV4Address, address->bytes(), 4);
    return true;
  }
  endpoint.u16(sockaddr_field::kFamily, kAfInet6);
  endpoint.bigEndian16(sockaddr_field::kPort, peerEndpoint.port);
  endpoint.u32(sockaddr_field::kFlowInfo, 0);
  endpoint.bytes(sockaddr_field::kV6Address, address->bytes(), 16);
  // Only a numeric zone becomes a scope id: fe80::1%7 gives 7, a zone that does not parse as a
  // 32-bit number gives 0.
  auto scope = parseUnsigned(address->zone(), 32);
  endpoint.u32(sockaddr_field::kScopeId, scope ? static_cast<uint32_t>(*scope) : 0);
  return true;
}

void writeInterface(RecordWriter record, const TunnelInterface& interface, size_t peers) {
  // Both flags are set for every configuration, so a listen port of 0 is handed over as a value
  // too.
  record.u32(interface_field::kFlags, kInterfaceHasPrivateKey | kInterfaceHasListenPort);
  record.u16(interface_field::kListenPort, interface.listenPort);
  record.bytes(interface_field::kPrivateKey, interface.privateKey.bytes.data(), 32);
  record.bytes(interface_field::kPublicKey, Key().bytes.data(), 32);  // the driver derives it
  record.u32(interface_field::kPeersCount, static_cast<uint32_t>(peers));
}

void writePeer(uint8_t* recordStart, const TunnelPeer& peer) {
  RecordWriter record(recordStart);
  uint32_t flags = kPeerHasPublicKey | kPeerHasPersistentKeepalive;
  if (!peer.presharedKey.isZero()) flags |= kPeerHasPresharedKey;
  // The endpoint comes before the flags word because only its result tells whether the endpoint
  // flag belongs there. A host that is not an address costs the peer its endpoint, not the whole
  // build.
  if (writeEndpoint(RecordWriter(recordStart + peer_field::kEndpoint), peer.endpoint)) {
    flags |= kPeerHasEndpoint;
  }
  record.u32(peer_field::kFlags, flags);
  record.u32(peer_field::kReserved, 0);
  record.bytes(peer_field::kPublicKey, peer.publicKey.bytes.data(), 32);
  record.bytes(peer_field::kPresharedKey, peer.presharedKey.bytes.data(), 32);
  record.u16(peer_field::kPersistentKeepalive, peer.persistentKeepalive);
  record.u64(peer_field::kTxBytes, 0);
  record.u64(peer_field::kRxBytes, 0);
  record.u64(peer_field::kLastHandshake, 0);
  record.u32(peer_field::kAllowedIpsCount, static_cast<uint32_t>(peer.allowedIPs.size()));
}

void writeAllowedIp(RecordWriter record, const IpPrefix& prefix) {
  // An IPv4 address fills only the start of the field; the family written next tells how many
  // bytes count.
  record.bytes(allowed_ip_field::kAddress, prefix.address.bytes(), prefix.address.size());
  record.u16(allowed_ip_field::kAddressFamily, prefix.address.isV4() ? kAfInet : kAfInet6);
  record.u8(allowed_ip_field::kCidr, prefix.bits);
}

}  // namespace

std::vector<uint8_t> BuildDriverConfiguration(const TunnelConfig& config) {
  // The driver takes each public key once.
  const std::vector<TunnelPeer> peers = PeersMergedByPublicKey(config.peers);
  size_t length = kInterfaceSize + kPeerSize * peers.size();
  for (const TunnelPeer& peer : peers) length += kAllowedIpSize * peer.allowedIPs.size();
  // The zero fill is needed: the writers skip padding, absent endpoints and the rest of an IPv4
  // address field.
  std::vector<uint8_t> buffer(length, 0);

  uint8_t* cursor = buffer.data();
  writeInterface(RecordWriter(cursor), config.interface, peers.size());
  cursor += kInterfaceSize;
  for (const TunnelPeer& peer : peers) {
    writePeer(cursor, peer);
    cursor += kPeerSize;
    for (const IpPrefix& prefix : peer.allowedIPs) {
      writeAllowedIp(RecordWriter(cursor), prefix);
      cursor += kAllowedIpSize;
    }
  }
  return buffer;
}

}  // namespace hl
