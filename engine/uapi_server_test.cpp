// The control connection: framing, answers, and when the connection ends.
#include "engine/uapi_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "engine/test_stream.h"

namespace hl::engine {
namespace {

// 64 hex digits, the text form of a 32-byte key.
const std::string kPeer = "public_key=" + std::string(64, 'a') + "\n";
// The answer of a device with nothing configured, so it also proves that a refused set changed
// nothing.
const std::string kEmptyGet = "listen_port=0\nerrno=0\n\n";
const std::string kInvalid = "errno=-22\n\n";

// Where a case ends the connection, the input goes on with a get whose answer would show up in the
// output if it were still served. The over-long set line has 7 + 1100 = 1107 bytes, above the 1024
// allowed, although its value is only zeros.
TEST(UapiServer, AnswersRequestsUntilTheClientCloses) {
  const struct {
    const char* name;
    std::string input;
    std::string output;
  } cases[] = {
      {"get", "get=1\n\n", kEmptyGet},
      {"set then get", "set=1\nlisten_port=7\n\nget=1\n\n",
       "errno=0\n\nlisten_port=7\nerrno=0\n\n"},
      {"empty set", "set=1\n\n", "errno=0\n\n"},
      {"invalid set keeps the connection and changes nothing",
       "set=1\nlisten_port=7\nbogus=1\n\nget=1\n\n", kInvalid + kEmptyGet},
      {"refused obfuscation keeps the connection", "set=1\nh1=2\n\nget=1\n\n",
       kInvalid + kEmptyGet},
      {"unknown operation ends the connection", "put=1\n\nget=1\n\n", kInvalid},
      {"get with a body ends the connection", "get=1\nlisten_port\n\nget=1\n\n", kInvalid},
      {"blank line for an operation ends the connection", "\nget=1\n\n", kInvalid},
      {"request cut short is not applied", "set=1\nlisten_port=7\n", ""},
      {"unfinished line is ignored", "get=1\n\nget=1", kEmptyGet},
      {"over-long line ends the connection", "set=1\nfwmark=" + std::string(1100, '0') + "\n\n",
       kInvalid},
      {"over-long operation line", std::string(5000, 'x'), kInvalid},
  };
  for (const auto& c : cases) {
    // The answers must not depend on how the input is split: one byte at a time, seven bytes so
    // that reads end inside lines, or as much as the reader's buffer takes.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      Device device;
      ScriptedStream stream(c.input, chunk);
      serveUapiConnection(device, stream);
      EXPECT_EQ(stream.output(), c.output) << c.name << ", chunks of " << chunk;
      EXPECT_TRUE(stream.closed()) << c.name;
    }
  }
}

// Each allowed_ip line is 22 bytes without its line feed, far below the line bound, and the loop
// repeats it past 9 MiB, over the 8 MiB a request may have.
TEST(UapiServer, OversizedRequestIsRefusedWithoutBeingApplied) {
  // Many valid lines: only the total size is wrong.
  std::string input = "set=1\n" + kPeer;
  const std::string line = "allowed_ip=10.0.0.1/32\n";
  while (input.size() < (size_t{9} << 20)) input += line;
  // Completes the request and adds a get, so that a server which read on would write a second
  // answer.
  input += "\nget=1\n\n";
  Device device;
  ScriptedStream stream(std::move(input), 64 * 1024);
  serveUapiConnection(device, stream);
  EXPECT_EQ(stream.output(), kInvalid);
  // Asked of the device directly, since the connection has ended.
  EXPECT_EQ(std::string(device.get().view()), kEmptyGet);
}

// Compares the two entries with each other and not with a fixed text, so it holds whatever form
// get writes. Chunks of three bytes split the lines on the way.
TEST(UapiServer, SetOverTheConnectionIsTheSameAsTheTextEntry) {
  const std::string body = "private_key=" + std::string(64, '1') + "\nlisten_port=9\njc=2\n" +
                           kPeer + "endpoint=[::1]:5\nallowed_ip=::/0\n";
  Device viaText;
  // An Error is true when it holds a failure, so false means the set was accepted.
  ASSERT_FALSE(viaText.set(body));
  Device viaConnection;
  ScriptedStream stream("set=1\n" + body + "\nget=1\n\n", 3);
  serveUapiConnection(viaConnection, stream);
  EXPECT_EQ(stream.output(), "errno=0\n\n" + std::string(viaText.get().view()));
}

// Refuses every configuration with the error it was made with.
class RefusingObserver final : public DeviceObserver {
 public:
  // Plays the part of whatever sits behind the device, so a test can choose how applying fails
  // without opening sockets.
  explicit RefusingObserver(Error error) : error_(std::move(error)) {}
  Error configurationChanged(const DeviceConfig&) override { return error_; }
  std::optional<PeerStatus> peerStatus(const PublicKey&) const override { return std::nullopt; }
  std::optional<uint16_t> boundPort() const override { return std::nullopt; }

 private:
  Error error_;
};

// The first three requests carry an empty refusal, so their EINVAL has to come from parsing or
// from the device's own checks. The port case buries its code under two messages, which makes the
// search go down to the innermost cause. The last error is text without a code and falls through
// to EIO.
TEST(UapiServer, ARefusedSetAnswersTheNumberOfItsCause) {
  const struct {
    const char* name;
    std::string request;
    Error refusal;  // what applying the configuration fails with
    int expected;
  } cases[] = {
      {"bad value", "listen_port=x\n", Error(), -EINVAL},
      {"values that do not fit together", "h1=2\n", Error(), -EINVAL},
      {"junk beyond its bound", "jc=129\n", Error(), -EINVAL},
      {"port in use", "listen_port=7\n",
       Error::wrap("listen", Error::withCause("bind: Address already in use",
                                              Error::system(win::kWsaAddressInUse))),
       -EADDRINUSE},
      {"mark not permitted", "fwmark=7\n", Error::system(win::kAccessDenied), -EPERM},
      {"anything else", "listen_port=7\n", Error::text("the device is closed"), -EIO},
  };
  for (const auto& c : cases) {
    // Declared before the device that is given its address, so it is destroyed after it.
    RefusingObserver observer(c.refusal);
    Device device(&observer);
    // The request brings its own line feed; the one added here forms the empty line that ends the
    // set.
    ScriptedStream stream("set=1\n" + c.request + "\n", 64);
    serveUapiConnection(device, stream);
    EXPECT_EQ(stream.output(), "errno=" + std::to_string(c.expected) + "\n\n") << c.name;
  }
}

}  // namespace
}  // namespace hl::engine
