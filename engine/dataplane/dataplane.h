// The WireGuard data plane: takes IP packets from the TUN side and gives datagrams for the UDP
// side, and the other way round; performs handshakes, keeps sessions and runs the timers on the
// time port. Safe to call from several threads; transport crypto runs without the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "engine/dataplane/cookie.h"
#include "engine/dataplane/noise.h"
#include "engine/dataplane/peer.h"
#include "engine/dataplane/prefix_table.h"
#include "engine/dataplane/source_limiter.h"
#include "engine/dataplane/wire.h"
#include "engine/device_config.h"

namespace hl::engine::dataplane {

// Handshake work that may leave the thread that found it (DataPlaneOptions::handOff).
struct HandshakeJob {
  enum class Kind : uint8_t { kReceived, kSend };
  Kind kind = Kind::kReceived;
  Endpoint endpoint;                                 // where it came from, or where it goes
  std::vector<uint8_t> datagram;                     // as received, or as it is to be sent
  uint16_t junkCount = 0, junkMin = 0, junkMax = 0;  // junk that goes before a sent initiation
};

// Where the data plane's results go. Called without the data plane's lock held, possibly from
// several threads at once; the spans are valid only during the call, except that packets
// delivered from receiveDatagrams stay valid as long as the datagrams' buffers.
class DataPlaneOutput {
 public:
  virtual ~DataPlaneOutput() = default;
  virtual void sendDatagram(const Endpoint& to, Bytes datagram) = 0;
  virtual void deliverPacket(Bytes ipPacket) = 0;
  // Room of at least `size` bytes for the datagram that the next sendDatagram call on this thread
  // carries: an output that keeps datagrams gives the place where this one will stay, and the
  // data plane writes and seals it there. Empty (the default): the data plane uses space of its
  // own.
  virtual MutableBytes datagramSpace(size_t /*size*/) { return {}; }
};

// A received datagram in a buffer of the caller's, which the data plane may overwrite: transport
// messages are opened in place, and the packets delivered from them are parts of that buffer.
struct ReceivedDatagram {
  Endpoint from;
  MutableBytes bytes;
};

// What becomes of a peer's handshake: an attempt starts, a session is derived, or the attempt is
// given up after its retries.
enum class HandshakeEvent : uint8_t { kStarted, kCompleted, kGivenUp };

struct DataPlaneOptions {
  // Packets are padded up to a multiple of 16 but not beyond this; setMtu changes it later.
  uint32_t mtu = 1420;
  // Handshake messages per second beyond which a MAC2 (a cookie) is demanded.
  uint32_t handshakesPerSecondUnderLoad = 1000;
  // Wall-clock time since the Unix epoch, for initiation time stamps and the last handshake
  // time; the system clock when empty.
  std::function<Nanos()> wallClock;
  // Called, with the data plane's lock held, when a timer is armed earlier than the deadline
  // nextDeadline() last returned: whoever waits for that deadline should ask again. Must not call
  // into the data plane.
  std::function<void()> timersMoved;
  // Told, with the data plane's lock held, how a peer's handshakes go. Must not call into the data
  // plane.
  std::function<void(const PublicKey& peer, HandshakeEvent event)> handshakeEvent;
  // Where receive indices come from; random when empty. Tests choose them.
  std::function<uint32_t()> indexSource;
  // When set, handshake work leaves the thread that found it: handshake messages that pass the
  // cheap checks (size, header, MAC1), and initiations to send with their junk, are handed here,
  // and the taker runs them with runHandshakeJob on one thread of its own; false drops the job.
  // When empty, that work runs on the calling thread.
  std::function<bool(HandshakeJob job)> handOff;
};

class DataPlane {
 public:
  DataPlane(Clock& clock, DataPlaneOutput& output, DataPlaneOptions options = {});
  ~DataPlane();
  DataPlane(const DataPlane&) = delete;
  DataPlane& operator=(const DataPlane&) = delete;

  // Takes keys, peers, endpoints, allowed IPs and obfuscation values from a configuration.
  // Peers keep their sessions unless their keys changed. Idempotent.
  void configure(const DeviceConfig& config);
  // An IP packet read from the TUN device.
  void sendPacket(Bytes ipPacket);
  // A datagram received on a UDP socket. Handshake messages are handed off when the options say
  // so; no X25519 runs under the lock that transport packets take.
  void receiveDatagram(const Endpoint& from, Bytes datagram);
  // Datagrams received together, taken in order. The lock is taken twice for a run of transport
  // messages, however long, and the packets delivered lie in the datagrams' own buffers.
  void receiveDatagrams(std::span<const ReceivedDatagram> datagrams);
  // Handshake work handed off earlier. Call from one thread at a time.
  void runHandshakeJob(const HandshakeJob& job);
  // The earliest time runTimers has work; nullopt when none is armed. Remembered as the deadline
  // being waited for (see DataPlaneOptions::timersMoved).
  std::optional<Nanos> nextDeadline();
  // Fires every timer whose time has come.
  void runTimers();
  // The MTU of the tunnel from now on: the limit of the padding. Safe from any thread.
  void setMtu(uint32_t mtu) { mtu_.store(mtu); }

  std::optional<PeerCounters> counters(const PublicKey& peer) const;
  std::optional<Endpoint> endpointOf(const PublicKey& peer) const;

 private:
  struct IndexEntry {
    Peer* peer;
    std::shared_ptr<Keypair> keypair;  // null for a handshake in progress
  };
  // A handshake datagram prepared under the lock, sent after it.
  struct PendingHandshake {
    std::optional<Endpoint> to;
    size_t size = 0;
    // Junk datagrams to send first (initiations only).
    uint16_t junkCount = 0, junkMin = 0, junkMax = 0;
  };
  struct TransportSend {
    std::shared_ptr<Keypair> keypair;
    uint64_t counter = 0;
    Endpoint to;
    uint32_t header = 0;
  };

  // dataplane_handshake.cpp
  void beginAttempt(Peer& peer, Nanos now, PendingHandshake& out);
  void sendInitiation(Peer& peer, Nanos now, PendingHandshake& out);
  // Size, header and MAC1: what a handshake message must pass before it is queued.
  bool passesCheapChecks(Bytes message) const;
  // An initiation or a response, with the lock taken only around the state it reads and
  // commits: the X25519 operations run without it.
  void receiveHandshake(const Endpoint& from, const Classified& message,
                        const Obfuscation& values);
  // `admittedWith`: the values the message was classified under.
  void receiveInitiation(const Endpoint& from, Bytes message, Nanos now,
                         const Obfuscation& admittedWith, PendingHandshake& out);
  void receiveResponse(const Endpoint& from, Bytes message, Nanos now,
                       const Obfuscation& admittedWith, PendingHandshake& out,
                       std::vector<TransportSend>& sends, std::deque<std::vector<uint8_t>>& staged);
  void receiveCookieReply(Bytes message, Nanos now);
  // MAC1, and under load a MAC2 and the source's allowance; takes only the admission lock.
  bool admitHandshake(const Endpoint& from, Bytes message, Nanos now, const Obfuscation& values,
                      PendingHandshake& out);
  // Under the lock: the index reserved for a response that is given up.
  void releaseReservedIndex(uint32_t index);
  std::shared_ptr<Keypair> installKeypair(Peer& peer, const SessionKeys& keys, bool initiator,
                                          uint32_t localIndex, uint32_t remoteIndex, Nanos now);
  void flushHandshake(const PendingHandshake& pending);
  void sendWithJunk(const Endpoint& to, Bytes datagram, uint16_t junkCount, uint16_t junkMin,
                    uint16_t junkMax);

  // dataplane_transport.cpp
  // Takes the next counter of the current session for a message carrying `plainSize` bytes, and
  // counts the message as sent.
  std::optional<TransportSend> reserveSend(Peer& peer, Nanos now, size_t plainSize);
  void sendTransport(TransportSend send, Bytes plain);
  // Under the lock, after decryption: true when `plain` is to be delivered.
  bool acceptTransport(const Endpoint& from, Bytes message, const std::shared_ptr<Keypair>& keypair,
                       Bytes plain, Nanos now, PendingHandshake& handshake,
                       std::vector<TransportSend>& sends, std::deque<std::vector<uint8_t>>& staged);
  void sendStaged(Peer& peer, Nanos now, std::vector<TransportSend>& sends,
                  std::deque<std::vector<uint8_t>>& staged);
  void sendAll(const std::vector<TransportSend>& sends,
               const std::deque<std::vector<uint8_t>>& staged);

  // dataplane_receive.cpp
  struct Opening;
  struct ReceiveScratch;
  static ReceiveScratch& receiveScratch();
  // Under the lock: classifies datagrams from `first` on and looks up the sessions of transport
  // messages, up to the first other message, whose index it returns.
  size_t lookUpTransportRun(std::span<const ReceivedDatagram> datagrams, size_t first,
                            ReceiveScratch& scratch);
  // Opens the run's messages in place, accepts them and hands on what they give.
  void finishTransportRun(ReceiveScratch& scratch);
  static void open(Opening& opening, Nanos now);
  void acceptOpened(const Opening& opening, Nanos now, PendingHandshake& handshake,
                    ReceiveScratch& scratch);
  // A handshake message or a cookie reply.
  void receiveOther(const ReceivedDatagram& datagram);

  // dataplane_timers.cpp
  void onDataSent(Peer& peer, Nanos now);
  void onAuthenticatedSent(Peer& peer, Nanos now);
  void onAuthenticatedReceived(Peer& peer, Nanos now);
  void onDataReceived(Peer& peer, Nanos now);
  void onSessionDerived(Peer& peer, Nanos now);
  // Sets `timer` to `at`, telling the waiter when that comes before what it waits for.
  void arm(std::optional<Nanos>& timer, Nanos at);
  void runPeerTimers(Peer& peer, Nanos now, PendingHandshake& handshake,
                     std::optional<TransportSend>& keepalive);
  // After the retries of an attempt: wipes its handshake and frees its index.
  void giveUpAttempt(Peer& peer);

  // dataplane_config.cpp
  void updatePeer(Peer& peer, const PeerConfig& config, bool keysChanged, Nanos now);
  void forgetSessions(Peer& peer);
  void rebuildRoutes(const DeviceConfig& config);

  Nanos wallTime() const;
  uint32_t randomIndex() const;
  uint32_t newIndex(Peer& peer, std::shared_ptr<Keypair> keypair);
  void dropIndex(uint32_t index);
  void dropKeypair(std::shared_ptr<Keypair>& keypair);
  bool underLoadLocked(Nanos now);

  Clock& clock_;
  DataPlaneOutput& output_;
  const DataPlaneOptions options_;
  std::atomic<uint32_t> mtu_{options_.mtu};

  // Admission of handshake messages has a lock of its own, so that a flood of them, answered
  // with cookie replies, never holds the one that transport packets take. Taken alone, or
  // inside mutex_.
  mutable std::mutex admissionMutex_;  // guards the fields up to mutex_
  bool accepting_ = false;             // a private key is configured
  CookieChecker cookieChecker_;
  SourceLimiter sourceLimiter_;
  Nanos loadWindowStart_{0};
  uint32_t loadCount_ = 0;

  mutable std::mutex mutex_;  // guards everything below
  // Shared, so that the X25519 operations can use it after the lock is released.
  std::shared_ptr<const LocalIdentity> identity_;
  Obfuscation obfuscation_;
  std::map<PublicKey, std::unique_ptr<Peer>> peers_;
  std::vector<Peer*> routeTargets_;  // values of the prefix table
  PrefixTable routes_;
  std::unordered_map<uint32_t, IndexEntry> indices_;
  std::optional<Nanos> awaitedDeadline_;  // the last answer of nextDeadline(), moved by arm()
};

}  // namespace hl::engine::dataplane
