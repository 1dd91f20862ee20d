// The set and get operations of the device: semantics of each key, the transaction, the get text.
#include "engine/device.h"

#include <gtest/gtest.h>

#include <string>

namespace hl::engine {
namespace {

const std::string kPrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const std::string kPeerA = std::string(64, 'a');
const std::string kPeerB = std::string(64, 'b');
const std::string kPreshared = std::string(64, 'c');
const std::string kZero(64, '0');

// Makes a copy, because the SecretText returned by get() is destroyed at the end of the statement.
std::string getText(const Device& device) {
  return std::string(device.get().view());
}

// The lines a get reports for a peer that has seen no traffic.
std::string peerLines(const std::string& key, const std::string& preshared,
                      const std::string& endpoint, int keepalive, const std::string& allowed) {
  // Only an empty endpoint drops its line; the other values are printed even when zero. `allowed`
  // is appended as it is, so it must consist of whole lines with their line feeds.
  return "public_key=" + key + "\npreshared_key=" + preshared + "\nprotocol_version=1\n" +
         (endpoint.empty() ? "" : "endpoint=" + endpoint + "\n") +
         "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
         "persistent_keepalive_interval=" +
         std::to_string(keepalive) + "\n" + allowed;
}

TEST(Device, FullConfigurationReadsBackInGetForm) {
  Device device;
  // The answer differs from this text on purpose. The upper-case key comes back in lower case,
  // fwmark=0 and the replace flags are left out, and the second peer, given no preshared key,
  // reports one of zeros.
  const std::string text =
      "private_key=" + kPrivate +
      "\nlisten_port=51820\nfwmark=0\n"
      "jc=4\njmin=40\njmax=70\ns1=15\ns2=68\nh1=123456\nh2=67543\nh3=32345\nh4=4294967295\n"
      "replace_peers=true\n"
      "public_key=" +
      std::string(64, 'A') + "\npreshared_key=" + kPreshared +
      "\n"
      "endpoint=192.0.2.1:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
      "allowed_ip=10.0.0.0/8\nallowed_ip=2001:db8::/32\n"
      "public_key=" +
      kPeerB +
      "\nprotocol_version=1\nendpoint=[fe80::1%eth0]:443\n"
      "allowed_ip=0.0.0.0/0";  // the last line feed may be missing
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the set
  // succeeded.
  ASSERT_FALSE(device.set(text));
  EXPECT_EQ(
      getText(device),
      "private_key=" + kPrivate +
          "\nlisten_port=51820\n"
          "jc=4\njmin=40\njmax=70\ns1=15\ns2=68\nh1=123456\nh2=67543\nh3=32345\nh4=4294967295\n" +
          peerLines(kPeerA, kPreshared, "192.0.2.1:51820", 25,
                    "allowed_ip=10.0.0.0/8\nallowed_ip=2001:db8::/32\n") +
          peerLines(kPeerB, kZero, "[fe80::1%eth0]:443", 0, "allowed_ip=0.0.0.0/0\n") +
          "errno=0\n\n");
}

TEST(Device, EmptyDeviceReportsOnlyItsPort) {
  Device device;
  EXPECT_EQ(getText(device), "listen_port=0\nerrno=0\n\n");
  // A text without lines is a valid request that changes nothing.
  ASSERT_FALSE(device.set(""));
  EXPECT_EQ(getText(device), "listen_port=0\nerrno=0\n\n");
}

TEST(Device, ZeroKeysRemoveKeysAndZeroValuesAreNotReported) {
  Device device;
  ASSERT_FALSE(device.set("private_key=" + kPrivate + "\nfwmark=7\njc=3\npublic_key=" + kPeerA +
                          "\npreshared_key=" + kPreshared + "\n"));
  // Names the same peer again, so its preshared key is changed in place and the peer stays. Its
  // zero preshared key is still printed, while the private key, fwmark and jc vanish from the
  // answer.
  ASSERT_FALSE(device.set("private_key=" + kZero + "\nfwmark=0\njc=0\npublic_key=" + kPeerA +
                          "\npreshared_key=" + kZero + "\n"));
  EXPECT_EQ(getText(device),
            "listen_port=0\n" + peerLines(kPeerA, kZero, "", 0, "") + "errno=0\n\n");
}

TEST(Device, InvalidRequestChangesNothing) {
  Device device;
  // The starting state has a port, a peer and an allowed IP, so that a partly applied request
  // would show in any of them.
  ASSERT_FALSE(device.set("listen_port=1\npublic_key=" + kPeerA + "\nallowed_ip=10.0.0.0/8\n"));
  const std::string before = getText(device);
  // Several cases put a good line such as listen_port=2 or replace_peers=true before the bad one,
  // and would leave a trace if lines were applied as they are read. Numbers are tried one past
  // their range: 65536 for 16 bits and 4294967296 for 32. The carriage return stays in the value
  // because lines are split at line feeds only. s2=56 is refused because 92 + 56 = 148 makes a
  // response as long as an initiation without a prefix.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"unknown interface key", "listen_port=2\nbogus=1\n"},
      {"unknown peer key", "public_key=" + kPeerB + "\nlisten_port=2\n"},
      {"peer key before a peer", "allowed_ip=10.0.0.0/8\n"},
      {"no equals sign", "replace_peers=true\nlisten_port\n"},
      {"empty line", "listen_port=2\n\nfwmark=1\n"},
      {"port out of range", "listen_port=65536\n"},
      {"negative port", "listen_port=-1\n"},
      {"empty number", "fwmark=\n"},
      {"fwmark out of range", "fwmark=4294967296\n"},
      {"jc beyond 16 bits", "jc=65536\n"},
      {"h1 beyond 32 bits", "h1=4294967296\n"},
      {"short private key", "private_key=" + kPrivate.substr(1) + "\n"},
      {"zero public key", "public_key=" + kZero + "\n"},
      {"bad flag", "replace_peers=yes\n"},
      {"protocol version 2", "public_key=" + kPeerB + "\nprotocol_version=2\n"},
      {"host name endpoint", "public_key=" + kPeerB + "\nendpoint=example.com:1\n"},
      {"keepalive out of range",
       "public_key=" + kPeerB + "\npersistent_keepalive_interval=65536\n"},
      {"bad prefix after good lines",
       "replace_peers=true\npublic_key=" + kPeerB + "\nallowed_ip=10.0.0.0/8\nallowed_ip=1/1\n"},
      {"line with a carriage return", "listen_port=2\r\n"},
      {"colliding headers", "replace_peers=true\nh1=9\nh2=9\n"},
      {"equal handshake lengths", "replace_peers=true\ns2=56\n"},
      {"jmin above jmax", "jmin=10\njmax=9\n"},
      {"over-long line", "fwmark=" + std::string(2000, '0') + "\n"},
  };
  // The cases share one device, so `before` holds for each of them only if the ones ahead of it
  // changed nothing.
  for (const auto& c : cases) {
    EXPECT_TRUE(device.set(c.text).failed()) << c.name;
    EXPECT_EQ(getText(device), before) << c.name;
  }
}

TEST(Device, ErrorNamesLineAndKeyButNeverTheValue) {
  Device device;
  // Two digits short, so the key is refused. The whole message is compared, which shows that lines
  // count from 1 and that no part of the secret gets into the text.
  const Error error = device.set("listen_port=1\nprivate_key=" + kPrivate.substr(2) + "\n");
  EXPECT_EQ(error.message(), "line 2: invalid value for \"private_key\"");
}

TEST(Device, ObfuscationIsCheckedAgainstTheValuesAlreadySet) {
  Device device;
  ASSERT_FALSE(device.set("h1=9\n"));
  // h3=9 is valid by itself and fails only against the h1=9 that the earlier set stored, so the
  // check has to look at the combined result.
  EXPECT_EQ(device.set("h3=9\n").message(), "h1 and h3 give the same message header 9");
  // Checked as a whole: h1 gives up 9 in the same request in which h3 takes it. A value of 0
  // unsets h1, so the answer has no line for it.
  ASSERT_FALSE(device.set("h1=0\nh3=9\n"));  // one request moves the value without a collision
  EXPECT_EQ(getText(device), "listen_port=0\nh3=9\nerrno=0\n\n");
}

TEST(Device, PeerSectionsFollowTheProtocol) {
  const std::string a = "public_key=" + kPeerA + "\n";
  const std::string b = "public_key=" + kPeerB + "\n";
  const struct {
    const char* name;
    std::string first;
    std::string second;
    std::string peers;  // expected peer lines after both sets
  } cases[] = {
      {"update_only skips a missing peer", a, b + "update_only=true\nallowed_ip=10.0.0.0/8\n",
       peerLines(kPeerA, kZero, "", 0, "")},
      {"update_only changes an existing peer", a, a + "update_only=true\nallowed_ip=10.0.0.0/8\n",
       peerLines(kPeerA, kZero, "", 0, "allowed_ip=10.0.0.0/8\n")},
      {"remove", a + b, a + "remove=true\n", peerLines(kPeerB, kZero, "", 0, "")},
      {"remove of a missing peer", a, b + "remove=true\n", peerLines(kPeerA, kZero, "", 0, "")},
      {"replace_peers", a, "replace_peers=true\n" + b, peerLines(kPeerB, kZero, "", 0, "")},
      {"peers keep their first position", a + b, b + "persistent_keepalive_interval=5\n" + a,
       peerLines(kPeerA, kZero, "", 0, "") + peerLines(kPeerB, kZero, "", 5, "")},
      {"allowed IPs add up", a + "allowed_ip=10.0.0.0/8\n", a + "allowed_ip=::/0\n",
       peerLines(kPeerA, kZero, "", 0, "allowed_ip=10.0.0.0/8\nallowed_ip=::/0\n")},
      {"replace_allowed_ips drops earlier ones, also of the same section",
       a + "allowed_ip=10.0.0.0/8\n",
       a + "allowed_ip=10.1.0.0/16\nreplace_allowed_ips=true\nallowed_ip=::/0\n",
       peerLines(kPeerA, kZero, "", 0, "allowed_ip=::/0\n")},
      {"an allowed IP moves to the peer that takes it", a + "allowed_ip=10.0.0.0/8\n" + b,
       b + "allowed_ip=10.9.9.9/8\n",
       peerLines(kPeerA, kZero, "", 0, "") +
           peerLines(kPeerB, kZero, "", 0, "allowed_ip=10.0.0.0/8\n")},
      {"a removed peer's allowed IPs are free again", a + "allowed_ip=10.0.0.0/8\n",
       a + "remove=true\n" + b + "allowed_ip=10.0.0.0/8\n",
       peerLines(kPeerB, kZero, "", 0, "allowed_ip=10.0.0.0/8\n")},
      {"a peer removed and added again in one request starts afresh",
       a + "persistent_keepalive_interval=9\nallowed_ip=10.0.0.0/8\n",
       a + "remove=true\n" + a + "allowed_ip=::/0\n",
       peerLines(kPeerA, kZero, "", 0, "allowed_ip=::/0\n")},
      {"the same allowed IP twice is one entry", a,
       a + "allowed_ip=10.0.0.0/8\nallowed_ip=10.0.0.1/8\n",
       peerLines(kPeerA, kZero, "", 0, "allowed_ip=10.0.0.0/8\n")},
  };
  for (const auto& c : cases) {
    // A new device for each case, so that only its own two sets shape the answer. No case sets the
    // port, hence listen_port=0 in each expected text.
    Device device;
    ASSERT_FALSE(device.set(c.first)) << c.name;
    ASSERT_FALSE(device.set(c.second)) << c.name;
    EXPECT_EQ(getText(device), "listen_port=0\n" + c.peers + "errno=0\n\n") << c.name;
  }
}

}  // namespace
}  // namespace hl::engine
