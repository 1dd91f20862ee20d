#include "engine/dataplane/dataplane.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "engine/dataplane/test_link.h"
#include "engine/dataplane/wire.h"
#include "engine/set_apply.h"

namespace hl::engine::dataplane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The four header values differ, so a message's kind can be told from its header, and s1 differs
// from s2, so looking behind the wrong prefix fails. With jc = 3, three junk datagrams of 40 to 70
// bytes go ahead of an initiation.
const Obfuscation kObfuscated{.jc = 3, .jmin = 40, .jmax = 70, .s1 = 15, .s2 = 25,
                              .h1 = 0x1a2b3c01, .h2 = 0x1a2b3c02, .h3 = 0x1a2b3c03,
                              .h4 = 0x1a2b3c04};

// A datagram that classify cannot place, such as junk, is of no kind and gives false. `values`
// must be those its sender was configured with.
bool isKind(const Datagram& d, const Obfuscation& values, MessageKind kind) {
  const auto classified = classify(d.bytes, values);
  return classified && classified->kind == kind;
}

// Two sides that know each other's key, endpoint and tunnel address, so either can start a
// handshake. The constructor's body configures them once both exist, since each needs the other's
// public key.
class DataPlaneLink : public ::testing::TestWithParam<Obfuscation> {
 protected:
  DataPlaneLink() { configure(); }

  // Wall time is tied to the simulated clock, so it moves only when a test advances that: a clock
  // reading of 60 s gives 1'700'000'060. The lambda holds `this`, so the options must not outlive
  // the fixture.
  DataPlaneOptions options() {
    DataPlaneOptions o;
    o.wallClock = [this] { return seconds(1'700'000'000) + clock.now(); };
    return o;
  }

  // Can be called again after the peers were removed, which is how a test starts over with fresh
  // sessions on the same sides.
  void configure() {
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      self->config.obfuscation = GetParam();
      self->config.findOrAddPeer(other->publicKey()).endpoint = other->endpoint;
      self->config.addAllowedIp(other->publicKey(), IpPrefix{other->tunnel, 32});
      self->plane.configure(self->config);
    }
  }

  // Carries datagrams both ways until the link is quiet; `drop` may swallow some.
  void pump(const std::function<bool(const Side& from, const Datagram&)>& drop = {}) {
    // A full pass over both directions without a datagram ends the loop. Answers are picked up in
    // the same pass or the next, so one call can carry a whole handshake and the packets that
    // waited for it.
    for (bool moved = true; moved;) {
      moved = false;
      for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        // The batch is taken out before delivery, so what the planes send in answer collects in an
        // empty list and is not mixed with what is being carried.
        std::vector<Datagram> batch = std::move(from->output.sent);
        from->output.sent.clear();
        for (const Datagram& d : batch) {
          // Recorded before `drop` is asked, so countOnWire also counts datagrams that were
          // swallowed.
          wire.push_back({from, d});
          moved = true;
          if (!drop || !drop(*from, d)) to->plane.receiveDatagram(from->endpoint, d.bytes);
        }
      }
    }
  }

  std::vector<uint8_t> packetTo(const Side& from, const Side& to, size_t size = 100,
                                uint8_t fill = 0xab) {
    return ipv4Packet(from.tunnel, to.tunnel, size, fill);
  }

  // Sides are told apart by address, and only datagrams carried by pump, or added to `wire` by
  // hand, are counted; one handed straight to receiveDatagram is not.
  size_t countOnWire(const Side& from, MessageKind kind) const {
    size_t n = 0;
    for (const auto& [side, d] : wire) n += side == &from && isKind(d, GetParam(), kind);
    return n;
  }

  // Moves time on by `by`, firing every timer on the way and carrying what it sends.
  void advanceAndRunTimers(Nanos by) {
    // Steps from deadline to deadline instead of jumping to the end, so a timer set by an earlier
    // one still fires at its own time. A deadline exactly at `until` is fired, which lets tests
    // check 9 s and then 10 s.
    const Nanos until = clock.now() + by;
    for (;;) {
      std::optional<Nanos> next = a.plane.nextDeadline();
      const std::optional<Nanos> fromB = b.plane.nextDeadline();
      // The earlier deadline of the two sides wins; a side without one does not hold the other
      // back.
      if (fromB && (!next || *fromB < *next)) next = fromB;
      if (!next || *next > until) break;
      // An overdue deadline is fired at the present time, as the clock must not go backwards.
      if (*next > clock.now()) clock.advance(*next - clock.now());
      a.plane.runTimers();
      b.plane.runTimers();
      pump();
    }
    clock.advance(until - clock.now());
  }

  // Declared before the sides because members are built in this order and both sides take the
  // clock.
  SimClock clock;
  Side a{clock, "192.0.2.1:51820", "10.0.0.1", options()};
  Side b{clock, "192.0.2.2:51820", "10.0.0.2", options()};
  // Sender and datagram in the order carried, over the whole test; it is not cleared between
  // steps, so counts add up.
  std::vector<std::pair<const Side*, Datagram>> wire;
};

TEST_P(DataPlaneLink, HandshakeThenDataBothWaysFromEitherSide) {
  for (auto [first, second] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    // Configuring without peers and then with them again leaves no session from the first round,
    // so the second round needs a handshake of its own, started by the other side.
    a.config.removeAllPeers();
    b.config.removeAllPeers();
    a.plane.configure(a.config);
    b.plane.configure(b.config);
    configure();
    first->output.delivered.clear();
    second->output.delivered.clear();
    const auto request = packetTo(*first, *second, 100, 0x11);
    first->plane.sendPacket(request);  // waits for the handshake
    pump();
    ASSERT_EQ(second->output.delivered.size(), 1u);
    // The comparison covers the length too, so the padding added for the wire must be cut off
    // before delivery.
    EXPECT_EQ(second->output.delivered[0], request);
    const auto reply = packetTo(*second, *first, 1420, 0x22);
    second->plane.sendPacket(reply);
    pump();
    ASSERT_EQ(first->output.delivered.size(), 1u);
    EXPECT_EQ(first->output.delivered[0], reply);
    // A time of 0 stands for no completed handshake. The received bytes count whole messages with
    // header, padding and tag, so a 100-byte packet must give more than 100.
    EXPECT_GT(first->plane.counters(second->publicKey())->lastHandshakeSec, 0);
    EXPECT_GT(second->plane.counters(first->publicKey())->rxBytes, 100u);
  }
  // One initiation from each side over both rounds: the side with a packet to send starts the
  // handshake, and the reply uses the session already there.
  EXPECT_EQ(countOnWire(a, MessageKind::kInitiation), 1u);
  EXPECT_EQ(countOnWire(b, MessageKind::kInitiation), 1u);
}

TEST_P(DataPlaneLink, WireShowsJunkPrefixesHeadersAndPadding) {
  a.plane.sendPacket(packetTo(a, b, 21));
  pump();
  const Obfuscation& v = GetParam();
  // From a: jc junk datagrams, the initiation, then the packet (and nothing else).
  std::vector<Datagram> fromA;
  for (const auto& [side, d] : wire) {
    if (side == &a) fromA.push_back(d);
  }
  // With jc = 3 that is five datagrams, without junk two. The waiting packet itself confirms the
  // session, so no separate keepalive appears.
  ASSERT_EQ(fromA.size(), v.jc + 2u);
  for (size_t i = 0; i < v.jc; ++i) {
    EXPECT_GE(fromA[i].bytes.size(), v.jmin);
    EXPECT_LE(fromA[i].bytes.size(), v.jmax);
  }
  const Datagram& init = fromA[v.jc];
  ASSERT_EQ(init.bytes.size(), v.s1 + kInitiationSize);
  // The header follows the random prefix, so it is read s1 bytes in; the transport message below
  // has no prefix and is read from its first byte.
  EXPECT_EQ(loadLe32(init.bytes.data() + v.s1), effectiveHeader(v, 1));
  const Datagram& data = fromA[v.jc + 1];
  EXPECT_EQ(loadLe32(data.bytes.data()), effectiveHeader(v, 4));
  EXPECT_EQ(data.bytes.size(), kMinTransportSize + 32);  // 21 bytes padded to 32
  // The first pass of pump carries a's junk and initiation at indices 0 to jc, then b's response
  // at jc + 1, ahead of a's data. With jc = 3 the response is wire[4] and the data wire[5].
  const Datagram& resp = wire[v.jc + 1].second;
  ASSERT_EQ(resp.bytes.size(), v.s2 + kResponseSize);
  EXPECT_EQ(loadLe32(resp.bytes.data() + v.s2), effectiveHeader(v, 2));
}

TEST_P(DataPlaneLink, RekeysAfterTwoMinutesAndKeepsCarrying) {
  a.plane.sendPacket(packetTo(a, b));
  pump();
  advanceAndRunTimers(seconds(60));
  a.plane.sendPacket(packetTo(a, b));  // still the first session
  pump();
  EXPECT_EQ(countOnWire(a, MessageKind::kInitiation), 1u);
  // 60 + 61 = 121 s after the handshake, just past two minutes, so the next packet sent brings a
  // second initiation.
  advanceAndRunTimers(seconds(61));
  a.plane.sendPacket(packetTo(a, b));
  pump();
  EXPECT_EQ(countOnWire(a, MessageKind::kInitiation), 2u);
  b.output.delivered.clear();
  a.plane.sendPacket(packetTo(a, b, 60));
  b.plane.sendPacket(packetTo(b, a, 60));
  pump();
  EXPECT_EQ(b.output.delivered.size(), 1u);
  // a's list was not cleared, so this also shows that no keepalive from b was delivered as a
  // packet in the two minutes before.
  EXPECT_EQ(a.output.delivered.size(), 1u);
}

TEST_P(DataPlaneLink, SessionsExpireAfterThreeMinutesWithoutRekey) {
  a.plane.sendPacket(packetTo(a, b));
  pump();
  clock.advance(seconds(181));  // no timers run, no traffic: the session is simply too old
  b.output.delivered.clear();
  // reserveSend refuses an expired keypair, so this packet cannot leave on the old session and
  // needs a second handshake.
  a.plane.sendPacket(packetTo(a, b));
  pump();
  EXPECT_EQ(countOnWire(a, MessageKind::kInitiation), 2u);
  EXPECT_EQ(b.output.delivered.size(), 1u);  // the packet waited for the new session
}

TEST_P(DataPlaneLink, KeepaliveAfterTenSecondsOfOnlyReceiving) {
  a.plane.sendPacket(packetTo(a, b));
  pump();
  // b has received data and sent none, which is what starts its keepalive timer.
  const size_t before = countOnWire(b, MessageKind::kTransport);
  advanceAndRunTimers(seconds(9));
  pump();
  EXPECT_EQ(countOnWire(b, MessageKind::kTransport), before);
  advanceAndRunTimers(seconds(1));
  pump();
  EXPECT_EQ(countOnWire(b, MessageKind::kTransport), before + 1);
  EXPECT_EQ(wire.back().second.bytes.size(), kMinTransportSize);  // empty: a keepalive
  // a receives the keepalive, but acceptTransport returns false for an empty message, so nothing
  // reaches the device.
  EXPECT_TRUE(a.output.delivered.empty());
}

TEST_P(DataPlaneLink, PersistentKeepaliveOpensASessionAndRepeats) {
  a.config.findPeer(b.publicKey())->persistentKeepalive = 25;
  a.plane.configure(a.config);
  // No packet is waiting here, so the handshake is started by the keepalive alone.
  a.plane.runTimers();  // a new interval fires at once
  pump();
  EXPECT_EQ(countOnWire(a, MessageKind::kInitiation), 1u);
  const size_t afterHandshake = countOnWire(a, MessageKind::kTransport);
  EXPECT_EQ(afterHandshake, 1u);  // the initiator's confirming keepalive
  // 24 s is one second short of the interval, and the next step lands exactly on 25 s.
  advanceAndRunTimers(seconds(24));
  pump();
  EXPECT_EQ(countOnWire(a, MessageKind::kTransport), afterHandshake);
  advanceAndRunTimers(seconds(1));
  pump();
  EXPECT_EQ(countOnWire(a, MessageKind::kTransport), afterHandshake + 1);
}

TEST_P(DataPlaneLink, ReorderedPacketsPassAndReplaysDoNot) {
  a.plane.sendPacket(packetTo(a, b));
  pump();
  b.output.delivered.clear();
  a.plane.sendPacket(packetTo(a, b, 40, 1));
  a.plane.sendPacket(packetTo(a, b, 40, 2));
  // Taken out of a's output so that no pump carries them; the test alone decides the order in
  // which b sees them.
  const std::vector<Datagram> captured = std::move(a.output.sent);
  a.output.sent.clear();
  ASSERT_EQ(captured.size(), 2u);
  // The later packet arrives first, then the earlier one, and both pass the window. The second 1
  // and 0 repeat counters already seen and are refused.
  for (size_t i : {1, 0, 1, 0}) b.plane.receiveDatagram(a.endpoint, captured[i].bytes);
  ASSERT_EQ(b.output.delivered.size(), 2u);
  // Byte 39 is the last of a 40-byte packet and holds its fill value, so it tells which packet
  // arrived.
  EXPECT_EQ(b.output.delivered[0][39], 2);
  EXPECT_EQ(b.output.delivered[1][39], 1);
}

// One batch: packets are opened where they lie and delivered in the batch's order; a replay
// inside the batch, a tampered copy and junk between them are dropped without ending the run.
TEST_P(DataPlaneLink, ABatchOpensInPlaceInOrderAndDropsReplaysWithinIt) {
  a.plane.sendPacket(packetTo(a, b));
  pump();
  b.output.delivered.clear();
  std::vector<std::vector<uint8_t>> packets, sealed;
  for (uint8_t fill = 1; fill <= 3; ++fill) {
    // Sizes 61, 62 and 63 and different fills make each packet recognisable after delivery.
    packets.push_back(packetTo(a, b, 60 + fill, fill));
    a.plane.sendPacket(packets.back());
    sealed.push_back(a.output.sent.back().bytes);
  }
  a.output.sent.clear();
  std::vector<uint8_t> tampered = sealed[2];
  tampered.back() ^= 1;
  // The tampered copy comes before the genuine third message and carries the same counter. A
  // failed opening must not mark that counter as seen, or the genuine one would be dropped as a
  // replay.
  std::vector<std::vector<uint8_t>> buffers = {
      sealed[0], sealed[1], std::vector<uint8_t>(33, 0x77), sealed[1], tampered, sealed[2]};
  std::vector<ReceivedDatagram> batch;
  // The entries refer to `buffers`, which must stay alive and unchanged in size until the batch is
  // handled.
  for (auto& buffer : buffers) batch.push_back({a.endpoint, buffer});
  b.plane.receiveDatagrams(batch);

  ASSERT_EQ(b.output.delivered.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(b.output.delivered[i], packets[i]) << i;
  // 61 is the length of the first packet, 60 + 1. Its plain bytes must lie in the received buffer
  // itself, right behind the transport header.
  const std::vector<uint8_t> inPlace(buffers[0].begin() + kTransportHeaderSize,
                                     buffers[0].begin() + kTransportHeaderSize + 61);
  EXPECT_EQ(inPlace, packets[0]);
}

TEST_P(DataPlaneLink, TamperedAndForeignPacketsAreDropped) {
  a.plane.sendPacket(packetTo(a, b));
  pump();
  b.output.delivered.clear();
  a.plane.sendPacket(packetTo(a, b));
  Datagram tampered = a.output.sent.back();
  // The flipped bit lies in the encrypted part, so the message still looks like a transport
  // message and fails only when it is opened.
  tampered.bytes[kTransportHeaderSize + 3] ^= 1;
  b.plane.receiveDatagram(a.endpoint, tampered.bytes);
  // A packet whose source is not among a's allowed IPs is authentic but refused.
  a.output.sent.clear();
  a.config.addAllowedIp(b.publicKey(), IpPrefix{*IpAddress::parse("10.9.0.0", false), 16});
  a.plane.configure(a.config);
  a.plane.sendPacket(ipv4Packet(*IpAddress::parse("10.7.7.7", false),
                                *IpAddress::parse("10.9.0.5", false), 60));
  pump();
  EXPECT_TRUE(b.output.delivered.empty());
  EXPECT_EQ(countOnWire(a, MessageKind::kTransport), 2u);  // the first, then the refused one
}

TEST_P(DataPlaneLink, InitiationWithWrongMac1IsIgnored) {
  a.plane.sendPacket(packetTo(a, b));
  // Swallows the genuine initiation and hands b a copy with one bit of MAC1 flipped. The offset
  // counts from behind the s1 prefix; other datagrams pass unchanged.
  pump([&](const Side& from, const Datagram& d) {
    if (&from != &a || !isKind(d, GetParam(), MessageKind::kInitiation)) return false;
    Datagram bad = d;
    bad.bytes[GetParam().s1 + initiation::kMac1] ^= 0x80;
    b.plane.receiveDatagram(a.endpoint, bad.bytes);
    return true;
  });
  EXPECT_EQ(countOnWire(b, MessageKind::kResponse), 0u);
  EXPECT_TRUE(b.output.delivered.empty());
}

TEST_P(DataPlaneLink, RetriesEveryFiveSecondsWithJitterAndGivesUpAfterNinety) {
  a.plane.sendPacket(packetTo(a, b));
  const auto dropAll = [](const Side&, const Datagram&) { return true; };
  pump(dropAll);
  std::vector<Nanos> sentAt{clock.now()};
  while (const auto deadline = a.plane.nextDeadline()) {
    if (*deadline - clock.now() > seconds(100)) break;  // only the long key-wiping timer left
    clock.advance(*deadline - clock.now());
    a.plane.runTimers();
    // Checked before pump, which empties the list. With junk an attempt sends several datagrams,
    // yet it adds one time.
    if (!a.output.sent.empty()) sentAt.push_back(clock.now());
    pump(dropAll);
  }
  // Ninety seconds hold 18 retries at 5 s apart, 19 sends with the first; at almost 5.334 s apart
  // they hold 16, so 17 sends.
  ASSERT_GE(sentAt.size(), 17u);
  ASSERT_LE(sentAt.size(), 19u);
  for (size_t i = 1; i < sentAt.size(); ++i) {
    EXPECT_GE(sentAt[i] - sentAt[i - 1], seconds(5));
    EXPECT_LT(sentAt[i] - sentAt[i - 1], seconds(5) + milliseconds(334));
  }
  EXPECT_LT(sentAt.back() - sentAt.front(), seconds(90) + seconds(6));
  // The queued packet went with the attempt; a new packet starts a new one.
  a.plane.sendPacket(packetTo(a, b));
  pump();
  // Exactly one: had the packet from the first attempt still been queued, two would arrive.
  EXPECT_EQ(b.output.delivered.size(), 1u);
}

TEST_P(DataPlaneLink, CookieReplyUnderLoadThenMac2Admits) {
  DataPlaneOptions loaded = options();
  loaded.handshakesPerSecondUnderLoad = 0;  // every handshake message counts as load
  // A third side of its own, since pump joins only a and b; `carry` below does its work.
  Side busy{clock, "192.0.2.3:51820", "10.0.0.3", loaded};
  busy.config.obfuscation = GetParam();
  // No endpoint is set, so busy learns where a is from a's own messages.
  busy.config.findOrAddPeer(a.publicKey());
  busy.config.addAllowedIp(a.publicKey(), IpPrefix{a.tunnel, 32});
  busy.plane.configure(busy.config);
  a.config.findOrAddPeer(busy.publicKey()).endpoint = busy.endpoint;
  a.config.addAllowedIp(busy.publicKey(), IpPrefix{busy.tunnel, 32});
  a.plane.configure(a.config);

  auto carry = [&] {
    for (int round = 0; round < 4; ++round) {
      // std::exchange leaves an empty list behind, so answers made while this loop runs wait for
      // the next round.
      for (const Datagram& d : std::exchange(a.output.sent, {})) {
        busy.plane.receiveDatagram(a.endpoint, d.bytes);
      }
      for (const Datagram& d : std::exchange(busy.output.sent, {})) {
        // Only busy's datagrams are recorded, as the counts below ask about no other side.
        wire.push_back({&busy, d});
        a.plane.receiveDatagram(busy.endpoint, d.bytes);
      }
    }
  };
  a.plane.sendPacket(packetTo(a, busy));
  carry();
  EXPECT_EQ(countOnWire(busy, MessageKind::kCookieReply), 1u);
  EXPECT_EQ(countOnWire(busy, MessageKind::kResponse), 0u);
  EXPECT_TRUE(busy.output.delivered.empty());
  // Six seconds is past the longest retry interval of about 5.334 s, so the retry is due whatever
  // its jitter.
  clock.advance(seconds(6));
  a.plane.runTimers();  // the retry carries a MAC2 made with the cookie
  carry();
  EXPECT_EQ(countOnWire(busy, MessageKind::kResponse), 1u);
  // The packet given before the cookie reply stayed queued and is delivered once the retry
  // succeeds.
  ASSERT_EQ(busy.output.delivered.size(), 1u);
}

TEST_P(DataPlaneLink, EndpointRoamsOnAuthenticatedPacketsOnly) {
  a.plane.sendPacket(packetTo(a, b));
  pump();
  const Endpoint roamed = *Endpoint::parse("198.51.100.7:4000");
  a.plane.sendPacket(packetTo(a, b));
  Datagram d = a.output.sent.back();
  a.output.sent.clear();
  Datagram forged = d;
  forged.bytes.back() ^= 1;
  // The forged copy fails to open, so it neither moves the endpoint nor uses up the counter that
  // the genuine message needs next.
  b.plane.receiveDatagram(roamed, forged.bytes);
  EXPECT_EQ(b.plane.endpointOf(a.publicKey()), a.endpoint);
  b.plane.receiveDatagram(roamed, d.bytes);
  EXPECT_EQ(b.plane.endpointOf(a.publicKey()), roamed);
  b.plane.sendPacket(packetTo(b, a));
  ASSERT_FALSE(b.output.sent.empty());
  // The learned endpoint must also be used for sending, not only reported.
  EXPECT_EQ(b.output.sent.back().to, roamed);
}

TEST_P(DataPlaneLink, SettingTheEndpointAgainUndoesRoaming) {
  SetRequest request;
  request.peers.emplace_back().publicKey = a.publicKey();
  request.peers.back().endpoint = a.endpoint;
  // Applied once before the roam, so the second time the request carries the same endpoint as the
  // configuration already has. It must count as a new set all the same.
  applySetRequest(b.config, request);
  b.plane.configure(b.config);
  a.plane.sendPacket(packetTo(a, b));
  pump();
  a.plane.sendPacket(packetTo(a, b));
  const Endpoint roamed = *Endpoint::parse("198.51.100.7:4000");
  b.plane.receiveDatagram(roamed, a.output.sent.back().bytes);
  a.output.sent.clear();
  ASSERT_EQ(b.plane.endpointOf(a.publicKey()), roamed);
  b.plane.configure(b.config);  // the same configuration again is no set: it keeps the roam
  EXPECT_EQ(b.plane.endpointOf(a.publicKey()), roamed);
  applySetRequest(b.config, request);
  b.plane.configure(b.config);
  EXPECT_EQ(b.plane.endpointOf(a.publicKey()), a.endpoint);
}

TEST_P(DataPlaneLink, AbandonedHandshakeRefusesALateResponse) {
  a.plane.sendPacket(packetTo(a, b));
  std::optional<Datagram> lastInitiation;
  // Drops everything while keeping the newest initiation, so b knows nothing of the attempt until
  // the test hands it over.
  const auto keepInitiations = [&](const Side& from, const Datagram& d) {
    if (&from == &a && isKind(d, GetParam(), MessageKind::kInitiation)) lastInitiation = d;
    return true;
  };
  pump(keepInitiations);
  while (const auto deadline = a.plane.nextDeadline()) {
    if (*deadline - clock.now() > seconds(100)) break;  // the attempt was given up
    clock.advance(*deadline - clock.now());
    a.plane.runTimers();
    pump(keepInitiations);
  }
  ASSERT_TRUE(lastInitiation);
  b.plane.receiveDatagram(a.endpoint, lastInitiation->bytes);
  ASSERT_EQ(b.output.sent.size(), 1u);  // b answers, long after
  // A response that a still accepted would make it send at least a keepalive to confirm the
  // session, and would set the time of the last handshake.
  a.plane.receiveDatagram(b.endpoint, b.output.sent.back().bytes);
  EXPECT_TRUE(a.output.sent.empty()) << "a confirmed a session it had given up";
  EXPECT_EQ(a.plane.counters(b.publicKey())->lastHandshakeSec, 0);
}

TEST_P(DataPlaneLink, ReplayedInitiationIsRefused) {
  a.plane.sendPacket(packetTo(a, b));
  pump();
  Datagram initiation;
  for (const auto& [side, d] : wire) {
    if (side == &a && isKind(d, GetParam(), MessageKind::kInitiation)) initiation = d;
  }
  clock.advance(seconds(1));
  const size_t responses = countOnWire(b, MessageKind::kResponse);
  // The same bytes again, from the same address and with valid MACs, so b must recognise the
  // initiation as one it has seen. The pump afterwards would put any response on the wire to be
  // counted.
  b.plane.receiveDatagram(a.endpoint, initiation.bytes);
  pump();
  EXPECT_EQ(countOnWire(b, MessageKind::kResponse), responses);
  b.output.delivered.clear();
  a.plane.sendPacket(packetTo(a, b));  // the session survived the replay
  pump();
  EXPECT_EQ(b.output.delivered.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Wire, DataPlaneLink, ::testing::Values(Obfuscation{}, kObfuscated),
                         [](const auto& info) { return info.param.jc ? "Obfuscated" : "Plain"; });

TEST(DataPlaneObfuscation, MismatchedValuesCarryNothing) {
  SimClock clock;
  Side a{clock, "192.0.2.1:51820", "10.0.0.1", {}};
  Side b{clock, "192.0.2.2:51820", "10.0.0.2", {}};
  // Only a gets the values; b keeps the defaults and cannot recognise a's junk or its initiation,
  // so it must stay silent.
  a.config.obfuscation = kObfuscated;
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    self->config.findOrAddPeer(other->publicKey()).endpoint = other->endpoint;
    self->config.addAllowedIp(other->publicKey(), IpPrefix{other->tunnel, 32});
    self->plane.configure(self->config);
  }
  a.plane.sendPacket(ipv4Packet(a.tunnel, b.tunnel, 60));
  for (const Datagram& d : a.output.sent) b.plane.receiveDatagram(a.endpoint, d.bytes);
  EXPECT_TRUE(b.output.sent.empty());
}

TEST(DataPlaneIndices, AReceiveIndexNeverEqualsAHeader) {
  // With s2 = 4 a transport message of a response's length carries our index where a response
  // has its header: b is offered h2 as its first index.
  const Obfuscation values{.s2 = 4, .h1 = 0x51, .h2 = 0x52, .h3 = 0x53, .h4 = 0x54};
  SimClock clock;
  uint32_t offered = 0;
  DataPlaneOptions options;
  // The first call offers 0x52, the value of h2, and the second 0x1002, as `offered` is 2 by then.
  // The lambda refers to the local variable, which therefore has to outlive b.
  options.indexSource = [&offered] { return offered++ == 0 ? 0x52u : 0x1000 + offered; };
  Side a{clock, "192.0.2.1:51820", "10.0.0.1", {}};
  Side b{clock, "192.0.2.2:51820", "10.0.0.2", options};
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    self->config.obfuscation = values;
    self->config.findOrAddPeer(other->publicKey()).endpoint = other->endpoint;
    self->config.addAllowedIp(other->publicKey(), IpPrefix{other->tunnel, 32});
    self->plane.configure(self->config);
  }
  const auto carry = [&] {
    for (int round = 0; round < 3; ++round) {
      for (const Datagram& d : std::exchange(a.output.sent, {})) {
        b.plane.receiveDatagram(a.endpoint, d.bytes);
      }
      for (const Datagram& d : std::exchange(b.output.sent, {})) {
        a.plane.receiveDatagram(b.endpoint, d.bytes);
      }
    }
  };
  a.plane.sendPacket(ipv4Packet(a.tunnel, b.tunnel, 60));
  carry();
  b.output.delivered.clear();
  for (uint8_t fill : {1, 2, 3}) {
    a.plane.sendPacket(ipv4Packet(a.tunnel, b.tunnel, 60, fill));  // 96 bytes on the wire
    // 60 bytes are padded to 64 and gain 32 of overhead, 96 in all, the length of a response
    // behind its 4-byte prefix. Were the lengths different, a bad index could not cause a mix-up
    // and the test would prove nothing.
    ASSERT_EQ(a.output.sent.back().bytes.size(), 4u + kResponseSize);
    carry();
  }
  EXPECT_EQ(b.output.delivered.size(), 3u);
}

// Gives the data plane room for its datagrams and keeps those written there, as an output that
// sends a batch together does; the rest (the handshake's) it records.
class SpaceGivingOutput : public RecordingOutput {
 public:
  // Each request gets a new buffer of exactly the size asked for, kept until this object goes, so
  // the views handed out stay valid.
  MutableBytes datagramSpace(size_t size) override {
    space_.emplace_back(size);
    return space_.back();
  }
  void sendDatagram(const Endpoint& to, Bytes datagram) override {
    // Only the newest space is compared, which is enough because sendTransport sends what it wrote
    // before more space is asked for. A datagram built elsewhere goes to the recording base class.
    if (!space_.empty() && datagram.data() == space_.back().data()) {
      kept_.push_back(space_.back());
    } else {
      RecordingOutput::sendDatagram(to, datagram);
    }
  }
  // The datagrams written in the space given, in the order they were sent.
  std::vector<MutableBytes> takeKept() { return std::exchange(kept_, {}); }

 private:
  std::deque<std::vector<uint8_t>> space_;  // a deque: what it holds never moves
  std::vector<MutableBytes> kept_;
};

// Messages written and sealed in the output's own space reach the other side's device in the
// order they were sent, and a replay among them is refused.
TEST(DataPlaneOutputSpace, MessagesSealedInPlaceArriveInOrder) {
  SimClock clock;
  Side a{clock, "192.0.2.1:51820", "10.0.0.1", {}};
  Side b{clock, "192.0.2.2:51820", "10.0.0.2", {}};
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    self->config.findOrAddPeer(other->publicKey()).endpoint = other->endpoint;
    self->config.addAllowedIp(other->publicKey(), IpPrefix{other->tunnel, 32});
    self->plane.configure(self->config);
  }
  // a's keys and configuration, on a data plane whose output gives it room.
  SpaceGivingOutput giving;
  DataPlane sender(clock, giving);
  sender.configure(a.config);
  sender.sendPacket(ipv4Packet(a.tunnel, b.tunnel, 60));  // waits for the handshake
  // Carried by hand: the initiation to b, the response back to the sender, and then the packet
  // that waited, which was sealed in the output's space and so is found by takeKept.
  for (const Datagram& d : std::exchange(giving.sent, {})) {
    b.plane.receiveDatagram(a.endpoint, d.bytes);
  }
  for (const Datagram& d : std::exchange(b.output.sent, {})) {
    sender.receiveDatagram(b.endpoint, d.bytes);
  }
  for (const MutableBytes d : giving.takeKept()) b.plane.receiveDatagram(a.endpoint, d);
  ASSERT_EQ(b.output.delivered.size(), 1u);
  b.output.delivered.clear();

  std::vector<std::vector<uint8_t>> packets;
  for (size_t i = 0; i < 64; ++i) {
    // Sizes run from 40 to 40 + 63 * 20 = 1300 bytes, so many padding lengths are covered.
    packets.push_back(ipv4Packet(a.tunnel, b.tunnel, 40 + i * 20, static_cast<uint8_t>(i)));
    sender.sendPacket(packets.back());
  }
  std::vector<MutableBytes> sealed = giving.takeKept();
  ASSERT_EQ(sealed.size(), packets.size());
  std::vector<std::vector<uint8_t>> buffers;
  // Copied because b opens messages where they lie, and the copies let one of them appear twice.
  for (const MutableBytes d : sealed) buffers.emplace_back(d.begin(), d.end());
  // Inserted before the batch is built, since inserting moves the buffers the batch refers to. b
  // gets 65 datagrams, the repeat of number 5 at place 40, and must deliver 64.
  buffers.insert(buffers.begin() + 40, buffers[5]);  // a replay
  std::vector<ReceivedDatagram> batch;
  for (auto& buffer : buffers) batch.push_back({a.endpoint, buffer});
  b.plane.receiveDatagrams(batch);
  EXPECT_EQ(b.output.delivered, packets);
}

// The limit goes by address without the port, so many initiators behind one address share an
// allowance and do not use up that of another address.
TEST(DataPlaneLoad, UnderLoadOneAddressGetsItsShareAndNoMore) {
  SimClock clock;
  DataPlaneOptions loaded;
  loaded.handshakesPerSecondUnderLoad = 0;  // every handshake message counts as load
  Side busy{clock, "192.0.2.3:51820", "10.0.0.3", loaded};
  // Eight initiators behind one address (a NAT, say), and one elsewhere.
  std::vector<std::unique_ptr<Side>> initiators;
  for (int i = 0; i < 9; ++i) {
    // The first eight differ only in their port, 40000 to 40007; the ninth has an address of its
    // own.
    const std::string address =
        i < 8 ? "198.51.100.1:" + std::to_string(40000 + i) : std::string("203.0.113.5:40000");
    const std::string tunnel = "10.1.0." + std::to_string(i + 1);
    initiators.push_back(
        std::make_unique<Side>(clock, address.c_str(), tunnel.c_str(), DataPlaneOptions{}));
    Side& side = *initiators.back();
    busy.config.findOrAddPeer(side.publicKey());
    busy.config.addAllowedIp(side.publicKey(), IpPrefix{side.tunnel, 32});
    side.config.findOrAddPeer(busy.publicKey()).endpoint = busy.endpoint;
    side.config.addAllowedIp(busy.publicKey(), IpPrefix{busy.tunnel, 32});
    side.plane.configure(side.config);
  }
  busy.plane.configure(busy.config);
  std::map<std::string, size_t> responsesTo;  // by address
  const auto carry = [&] {
    for (auto& side : initiators) {
      for (const Datagram& d : std::exchange(side->output.sent, {})) {
        busy.plane.receiveDatagram(side->endpoint, d.bytes);
      }
    }
    for (const Datagram& d : std::exchange(busy.output.sent, {})) {
      if (isKind(d, {}, MessageKind::kResponse)) ++responsesTo[d.to.address.text()];
      for (auto& side : initiators) {
        // Delivery compares the whole endpoint with its port, so a reply reaches just the
        // initiator it was meant for.
        if (side->endpoint == d.to) side->plane.receiveDatagram(busy.endpoint, d.bytes);
      }
    }
  };
  for (auto& side : initiators) side->plane.sendPacket(ipv4Packet(side->tunnel, busy.tunnel, 60));
  carry();  // cookie replies only
  EXPECT_TRUE(responsesTo.empty());
  clock.advance(seconds(6));
  for (auto& side : initiators) side->plane.runTimers();  // retries with a MAC2, all at once
  carry();
  // All retries arrive at the same clock reading, so the shared address gets its burst and no
  // more, though eight asked. The lone address is still answered.
  EXPECT_EQ(responsesTo["198.51.100.1"], SourceLimiter::kBurst);
  EXPECT_EQ(responsesTo["203.0.113.5"], 1u);
}

}  // namespace
}  // namespace hl::engine::dataplane
