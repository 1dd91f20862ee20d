/*
 * Drives whole tunnel runs against a simulated machine and checks what they leave behind: log
 * lines, exit status, hook commands, adapters, control pipe and privileges. RunFixture holds the
 * machine, the signal source and the replaceable stages. A test sets faults and stages first, then
 * writes a configuration and starts the run, since a stage must be in place before the run calls
 * it. The run works on its own threads, so a test waits for a log line before it acts, and calls
 * awaitReturn before it compares the hook commands. A run ends through a signal, a failed step, a
 * watcher error or the device closing.
 */
#include "tunnel/my_run.h"

#include <gtest/gtest.h>

#include <semaphore>

#include "base/hang_guard.h"
#include "engine/runtime/test_support.h"
#include "tunnel/ipcpermissions.h"
#include "tunnel/run_fixture.h"
#include "tunnelconf/engine_config.h"
#include "tunnelconf/parse.h"
#include "tunnelconf/test_keys.h"

namespace hl {
namespace {

using testing::RunFixture;

// The endpoint is a literal address, so the resolution faults set for vpn.example don't touch runs
// with this text. There is no ListenPort, which is why the bind test below expects a message about
// UDP port 0. The four hooks have distinct names, so a recorded list shows both which hooks ran
// and in what order.
const std::string kConfig = std::string("[Interface]\nPrivateKey = ") + testing::kPrivateKey +
                            "\nAddress = 10.0.0.2/24\n"
                            "PreUp = pre-up\nPostUp = post-up\nPreDown = pre-down\n"
                            "PostDown = post-down\n"
                            "[Peer]\nPublicKey = " + testing::kPublicKey +
                            "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.1:51820\n";

// Records the hook commands the run asks for; the command `failing` fails.
void recordScripts(RunFixture& f, std::shared_ptr<std::vector<std::string>> commands,
                   std::string failing = "") {
  // The stage shares ownership of the list, so both the test and the run can use it whichever goes
  // first. A command is recorded before its result is chosen, so a failing one appears in the list
  // too. The check for an empty `failing` matters because the stage is also called for hooks that
  // are not configured: an empty command would otherwise equal the default and fail. The list has
  // no lock of its own, so tests read it after awaitReturn.
  f.stages.runScript = [commands, failing](const std::string& command, const std::string& name) {
    EXPECT_EQ(name, "wg0");
    commands->push_back(command);
    const bool fails = !failing.empty() && command == failing;
    return fails ? Error::system(win::kGenericCommandFailed) : Error();
  };
}

// The prefix is six characters long, so "[wg0] Device closed" becomes "Device closed". A line
// without the prefix passes unchanged, which means the result can't tell whether the prefix was
// there. Tests that care about it compare f.lines() directly.
std::vector<std::string> withoutPrefix(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) out.push_back(line.starts_with("[wg0] ") ? line.substr(6) : line);
  return out;
}

TEST(MyRunHushlink, CleanRunThenInterrupt) {
  RunFixture f(Variant::kHushlink);
  auto commands = std::make_shared<std::vector<std::string>>();
  recordScripts(f, commands);
  f.start(f.writeConfig(kConfig));
  f.awaitLine("[wg0] Startup complete");
  EXPECT_EQ(f.machine.wintun.adapters().size(), 1u);
  EXPECT_TRUE(f.machine.pipes.listening(R"(\\.\pipe\ProtectedPrefix\Administrators\AmneziaWG\wg0)"));
  f.signals.raise(ConsoleSignal::kInterrupt);
  // The exit function gets status 0 once the teardown that the signal started is done. awaitReturn
  // then waits for MyRun itself, which returns on another thread than the one handling the signal.
  EXPECT_EQ(f.awaitExit(), std::vector<int>{0});
  f.awaitReturn();
  // The whole log is compared, so an extra, missing or reordered line fails the test. It also pins
  // the order of the start steps: names are resolved before the adapter exists, and privileges are
  // dropped before the engine is created.
  EXPECT_EQ(withoutPrefix(f.lines()), (std::vector<std::string>{
                                          "Starting WireGuard/0.3.15 (Windows 10.0.19045; amd64)",
                                          "Watching network interfaces",
                                          "Resolving DNS names",
                                          "Creating Wintun interface",
                                          "Created adapter wg0",
                                          "Using Wintun/14.0",
                                          "Enabling firewall rules",
                                          "Dropping privileges",
                                          "Creating interface instance",
                                          "Setting interface configuration",
                                          "Bringing peers up",
                                          "Listening for UAPI requests",
                                          "Startup complete",
                                          "Signal interrupt received",
                                          "Device closing",
                                          "Device closed",
                                          "Shutting down",
                                      }));
  EXPECT_EQ(*commands, (std::vector<std::string>{"pre-up", "post-up", "pre-down", "post-down"}));
  EXPECT_TRUE(f.machine.wintun.adapters().empty());
  // The adapter that remains is not the run's. expectFailure finds the same count of one after
  // runs whose adapter could not be created at all.
  EXPECT_EQ(f.machine.network.adapters().size(), 1u);
  EXPECT_FALSE(f.machine.pipes.listening(R"(\\.\pipe\ProtectedPrefix\Administrators\AmneziaWG\wg0)"));
  // The dropped privileges stay dropped after the teardown. The one kept is the right to load and
  // unload device drivers.
  ASSERT_EQ(f.machine.token.privileges().size(), 1u);
  EXPECT_EQ(f.machine.token.privileges()[0].name, "SeLoadDriverPrivilege");
}

// The program's signal source outlives the run: a signal after the run is gone reaches nothing.
TEST(MyRunHushlink, ASignalAfterTheRunIsGoneReachesNothing) {
  RunFixture f(Variant::kHushlink);
  f.start(f.writeConfig(kConfig));
  f.awaitLine("[wg0] Startup complete");
  f.signals.raise(ConsoleSignal::kInterrupt);
  EXPECT_EQ(f.awaitExit(), std::vector<int>{0});
  f.endRun();
  // No expectation follows: the test passes when this call returns without reaching the destroyed
  // run. That rests on the member order in TunnelRun, where signalRegistration_ is declared after
  // signals_ and is therefore destroyed before the queue it delivers to.
  f.signals.raise(ConsoleSignal::kTerminate);
}

// How the engine names a peer in the log.
std::string peerName(const engine::Keys& keys) {
  // A 32-byte key is 44 characters in base64, the last one being the "=" padding. Positions 39 to
  // 42 are therefore the last four characters that carry key data.
  const std::string key = keys.publicBase64();
  return "peer(" + key.substr(0, 4) + "..." + key.substr(39, 4) + ")";
}

// The value of `key` in a get's answer for the engine's only peer.
uint64_t peerCounter(engine::TunnelEngine& engine, const std::string& key) {
  // The leading newline keeps `key` from matching the tail of a longer name; a key on the very
  // first line would not be found. The value starts after the newline, the name and the "=", hence
  // size plus 2, and stoull stops at the end of the line. A missing key reads as 0. The first
  // match wins, so the answer is only clear for an engine with one peer.
  const std::string answer(engine.configuration().get().view());
  const size_t at = answer.find("\n" + key + "=");
  return at == std::string::npos ? 0 : std::stoull(answer.substr(at + key.size() + 2));
}

// The engine's messages reach the run's log, and the MTU the run gives the adapter limits the
// padding of what the engine sends.
TEST(MyRunHushlink, EngineLogsHandshakesAndPadsToTheAdaptersMtu) {
  RunFixture f(Variant::kHushlink);
  const engine::Keys ours, theirs, silent;
  // The answering peer: another engine on the same machine.
  Log quiet{[](const LogLine&) {}};
  engine::WintunLibrary wintun(f.machine.wintun, quiet);
  auto tun = engine::TunDevice::create(wintun, "wgb", "WireGuard", Guid{}, [] {});
  ASSERT_TRUE(tun);
  engine::TunnelEngine answering(f.machine.clock, std::move(*tun), f.machine.udp);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE asserts success here. A
  // Result is the other way round and is true when it holds a value, as with `tun` above.
  ASSERT_FALSE(answering.ipcSet("private_key=" + theirs.privateHex() +
                                "\nlisten_port=51821\npublic_key=" + ours.publicHex() +
                                "\nallowed_ip=10.9.0.1/32\n"));
  ASSERT_FALSE(answering.up());
  f.start(f.writeConfig("[Interface]\nPrivateKey = " + ours.privateBase64() +
                        "\nListenPort = 51820\nAddress = 10.9.0.1/24\nMTU = 1284\n"
                        "[Peer]\nPublicKey = " +
                        theirs.publicBase64() +
                        "\nAllowedIPs = 10.9.0.2/32\nEndpoint = 127.0.0.1:51821\n"
                        "[Peer]\nPublicKey = " +
                        silent.publicBase64() +
                        "\nAllowedIPs = 10.9.0.3/32\nEndpoint = 192.0.2.7:51999\n"));
  f.awaitLine("[wg0] Startup complete");
  const HangGuard guard;
  // The list also holds the answering engine's "wgb" adapter, so the run's own has to be picked by
  // name. Its LUID is the key to the adapter's row in the simulated network.
  const auto adapters = f.machine.wintun.adapters();
  const auto wg0 = std::find_if(adapters.begin(), adapters.end(),
                                [](const SimDriverAdapter& a) { return a.name == "wg0"; });
  ASSERT_NE(wg0, adapters.end());
  const uint64_t luid = wg0->luid;
  // The run sets the MTU on a thread of its own once the IPv4 interface exists, so the test polls
  // the row instead of reading it once. Traffic starts only after 1284 is in place, because the
  // padding check below depends on that value.
  f.machine.network.addIpInterface(luid, kAfInet);
  ASSERT_TRUE(engine::eventually([&] {
    auto row = f.machine.network.getIpInterfaceEntry(kAfInet, luid);
    return row && row->nlMtu == 1284;
  }));

  // The size counts the whole packet, so 20 bytes is a bare IPv4 header. This packet sets off the
  // handshake, and its arrival at "wgb" shows that the handshake is done. The counter difference
  // taken later then covers a single data message and no handshake bytes.
  ASSERT_TRUE(
      f.machine.wintun.routeIntoAdapter("wg0", engine::ipv4Packet("10.9.0.1", "10.9.0.2", 20, 1)));
  ASSERT_EQ(f.machine.wintun.takeDelivered("wgb", 1).size(), 1u);
  EXPECT_TRUE(f.awaitLine("[wg0] " + peerName(theirs) + " - Handshake started", guard.token()));
  EXPECT_TRUE(f.awaitLine("[wg0] " + peerName(theirs) + " - Handshake completed", guard.token()));
  // 1283 bytes pad up to the MTU, not to the next multiple of 16 (1296); 32 bytes of header and
  // tag come on top.
  const uint64_t before = peerCounter(answering, "rx_bytes");
  ASSERT_TRUE(f.machine.wintun.routeIntoAdapter(
      "wg0", engine::ipv4Packet("10.9.0.1", "10.9.0.2", 1283, 2)));
  ASSERT_EQ(f.machine.wintun.takeDelivered("wgb", 1).size(), 1u);
  // The expected growth is 1316 bytes. Padding to the next multiple of 16 would give 32 + 1296 =
  // 1328, so the check tells the two rules apart.
  EXPECT_EQ(peerCounter(answering, "rx_bytes") - before, 32u + 1284u);

  // A peer that never answers: after 90 seconds of retries the engine gives up and says so.
  ASSERT_TRUE(
      f.machine.wintun.routeIntoAdapter("wg0", engine::ipv4Packet("10.9.0.1", "10.9.0.3", 20, 3)));
  EXPECT_TRUE(f.awaitLine("[wg0] " + peerName(silent) + " - Handshake started", guard.token()));
  // This is simulated time: 120 steps pass the 90-second limit with 30 to spare, and the test
  // doesn't wait for real seconds. Small steps let retries that schedule one another happen in
  // sequence.
  for (int second = 0; second < 120; ++second) f.machine.clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(f.awaitLine(
      "[wg0] " + peerName(silent) + " - Handshake failed: no answer after 90 seconds of retries",
      guard.token()));
  f.signals.raise(ConsoleSignal::kInterrupt);
  f.awaitReturn();
  // The answering engine belongs to the test, so the run's teardown doesn't reach it.
  answering.close();
}

TEST(MyRunHushlink, SocketsThatCannotBindAreLoggedAsAWarning) {
  RunFixture f(Variant::kHushlink);
  // A failed bind must not end the start: bringPeersUp returns nothing, so it has no way to stop
  // the steps. The run still reaches "Startup complete", and the error shows up as two lines right
  // after "Bringing peers up".
  f.scenario("fail bind 10048");
  f.start(f.writeConfig(kConfig));
  f.awaitLine("[wg0] Startup complete");
  f.signals.raise(ConsoleSignal::kInterrupt);
  f.awaitReturn();
  const auto lines = withoutPrefix(f.lines());
  const std::string error = Error::system(win::kWsaAddressInUse).message();
  const auto up = std::find(lines.begin(), lines.end(), "Bringing peers up");
  ASSERT_LE(up + 3, lines.end());
  EXPECT_EQ(std::vector<std::string>(up + 1, up + 3),
            (std::vector<std::string>{"Unable to listen on UDP port 0: " + error,
                                      "Warning: unable to bring the device up: " + error}));
}

// An answer ends with an empty line, and one read may bring only part of it, so the loop collects
// pieces until the text ends in two newlines. An error or a read of zero bytes ends the loop early
// with what has arrived, and the caller's check for "errno=0" then fails. If neither happens the
// call blocks, which is why a caller may need a guard that closes the stream.
std::string readAnswer(ByteStream& stream) {
  std::string answer;
  uint8_t buffer[256];
  while (!answer.ends_with("\n\n")) {
    auto got = stream.readSome(buffer);
    if (!got || *got == 0) break;
    answer.append(reinterpret_cast<char*>(buffer), *got);
  }
  return answer;
}

TEST(MyRunHushlink, ControlPipeServesTheConfiguration) {
  RunFixture f(Variant::kHushlink);
  f.start(f.writeConfig(kConfig));
  f.awaitLine("[wg0] Startup complete");
  auto client = f.machine.pipes.connect(R"(\\.\pipe\ProtectedPrefix\Administrators\AmneziaWG\wg0)");
  ASSERT_TRUE(client);
  // The empty line ends the request; without it the engine would go on waiting for more.
  const std::string request = "get=1\n\n";
  ASSERT_FALSE((*client)->writeAll({reinterpret_cast<const uint8_t*>(request.data()), request.size()}));
  const std::string answer = readAnswer(**client);
  // The configuration file holds the key in base64 while the control protocol gives it in hex,
  // hence the separate constant.
  EXPECT_NE(answer.find("private_key=" + std::string(testing::kPrivateKeyHex) + "\n"), std::string::npos);
  EXPECT_NE(answer.find("endpoint=192.0.2.1:51820\n"), std::string::npos);
  EXPECT_NE(answer.find("allowed_ip=0.0.0.0/0\n"), std::string::npos);
  EXPECT_TRUE(answer.ends_with("errno=0\n\n")) << answer;
  f.signals.raise(ConsoleSignal::kTerminate);
  f.awaitReturn();
  const auto lines = f.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[wg0] Signal terminated received"), lines.end());
}

constexpr const char* kPipe = R"(\\.\pipe\ProtectedPrefix\Administrators\AmneziaWG\wg0)";

TEST(MyRunHushlink, ControlPipeAnswersAfterAFailedAccept) {
  RunFixture f(Variant::kHushlink);
  f.scenario("fail ConnectNamedPipe 232");
  f.start(f.writeConfig(kConfig));
  f.awaitLine("[wg0] Startup complete");
  auto client = f.machine.pipes.connect(kPipe);
  ASSERT_TRUE(client);
  // Nobody answers a listener that gave up: the guard then closes the client, and the read ends.
  const HangGuard guard;
  // Declared after `client`, so it is destroyed first. Its destructor also waits for a callback
  // that is running on another thread, so the callback can't use a client that is gone.
  std::stop_callback giveUp(guard.token(), [&client] { (*client)->close(); });
  const std::string request = "get=1\n\n";
  ASSERT_FALSE(
      (*client)->writeAll({reinterpret_cast<const uint8_t*>(request.data()), request.size()}));
  EXPECT_TRUE(readAnswer(**client).ends_with("errno=0\n\n"));
  // At least two calls are needed: the one that got the injected failure and the one that took
  // this client. Without the count, the test would also pass if the fault had never been hit.
  EXPECT_GE(f.machine.faults().calls("ConnectNamedPipe"), 2);
  f.signals.raise(ConsoleSignal::kInterrupt);
  f.awaitReturn();
}

void useOwnerPermissions(RunFixture& f) {
  // The owner comes from the simulated machine, so a test chooses it with setFileOwner before the
  // start. The lambda keeps a reference to the fixture, which must therefore outlive the run.
  f.stages.controlPipeDescriptor = [&f](std::string_view path) {
    return CopyConfigOwnerToIPCSecurityDescriptor(f.machine.security, path,
                                                  kDefaultControlPipeDescriptor);
  };
}

TEST(MyRunHushlink, ControlPipeAdmitsTheConfigurationOwner) {
  const PipeClient owner{"S-1-5-21-7-7-7-1001", false, false};
  const PipeClient stranger{"S-1-5-21-7-7-7-1002", false, false};
  const PipeClient system{"S-1-5-18", false, true};
  // Only the first row lets `owner` in, because there the file belongs to that very SID. A file
  // owned by the local system account or by the default owner adds nobody to the pipe's
  // descriptor. In all three rows the stranger is refused, while the system client and the default
  // client get in, so adding an owner neither opens the pipe to others nor shuts out those it
  // already admits.
  const struct {
    std::optional<std::string> owner;  // nullopt: the default owner
    std::string file;
    bool ownerAdmitted;
  } cases[] = {
      {owner.sid, "wg0.conf", true},
      {std::string(kLocalSystemSid), "wg0.conf", false},
      {std::nullopt, "wg0.conf", false},
  };
  for (const auto& c : cases) {
    RunFixture f(Variant::kHushlink);
    useOwnerPermissions(f);
    const std::string path = f.writeConfig(kConfig, c.file);
    if (c.owner) f.machine.security.setFileOwner(path, *c.owner);
    f.start(path);
    f.awaitLine("[wg0] Startup complete");
    EXPECT_EQ(f.machine.pipes.connect(kPipe, owner).ok(), c.ownerAdmitted);
    EXPECT_TRUE(f.machine.pipes.connect(kPipe, stranger).error().hasCode(win::kAccessDenied));
    EXPECT_TRUE(f.machine.pipes.connect(kPipe, system).ok());
    EXPECT_TRUE(f.machine.pipes.connect(kPipe).ok());
    f.signals.raise(ConsoleSignal::kInterrupt);
    f.awaitReturn();
  }
}

TEST(MyRunHushlink, EncryptedConfigurationKeepsTheDefaultPermissions) {
  RunFixture f(Variant::kHushlink);
  useOwnerPermissions(f);
  const std::vector<uint8_t> blob = f.machine.dpapi.protect(
      {reinterpret_cast<const uint8_t*>(kConfig.data()), kConfig.size()}, "wg0");
  // The string is built from both ends of the blob, so zero bytes in the encrypted data are kept.
  // The owner set below is the SID that gains access with a plain file, so an unchanged descriptor
  // shows that encryption decides here and not the owner.
  const std::string path = f.writeConfig(std::string(blob.begin(), blob.end()), "wg0.conf.dpapi");
  f.machine.security.setFileOwner(path, "S-1-5-21-7-7-7-1001");
  f.start(path);
  f.awaitLine("[wg0] Startup complete");
  EXPECT_EQ(f.machine.pipes.securityDescriptor(kPipe), kDefaultControlPipeDescriptor);
  f.signals.raise(ConsoleSignal::kInterrupt);
  f.awaitReturn();
}

TEST(MyRunHushlink, UnreadableOwnerEndsTheRunBeforeStarting) {
  RunFixture f(Variant::kHushlink);
  useOwnerPermissions(f);
  const std::string path = f.writeConfig(kConfig);
  // Passing nullopt makes the owner unreadable. This differs from the nullopt row in the table
  // above, where setFileOwner isn't called and the default owner stays.
  f.machine.security.setFileOwner(path, std::nullopt);
  f.start(path);
  f.awaitReturn();
  // The lines carry no "[wg0] " prefix, because the failure comes while the configuration is being
  // loaded, before the starting line.
  EXPECT_EQ(f.lines(), (std::vector<std::string>{
                           "Unable to load configuration from path: Access is denied.",
                           "Shutting down"}));
}

TEST(MyRunHushlink, DeviceClosingByItselfEndsTheRunQuietly) {
  RunFixture f(Variant::kHushlink);
  auto commands = std::make_shared<std::vector<std::string>>();
  recordScripts(f, commands);
  f.start(f.writeConfig(kConfig));
  f.awaitLine("[wg0] Startup complete");
  // The adapter disappears under the running engine, with no signal and no failed step. The run
  // treats this as a normal end: no failure line is logged and the down hooks still run, unlike
  // after a failed start.
  f.machine.wintun.pullAdapter("wg0");
  f.awaitReturn();
  const auto lines = f.lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{"[wg0] Startup complete", "[wg0] Device closing",
                                      "[wg0] Device closed", "[wg0] Shutting down"}));
  EXPECT_EQ(*commands, (std::vector<std::string>{"pre-up", "post-up", "pre-down", "post-down"}));
  EXPECT_TRUE(f.machine.wintun.adapters().empty());
}

struct FailureCase {
  std::vector<std::string> scenario;
  std::string config;  // empty: kConfig
  std::string line;    // the failure line, without prefix
};

// Runs one failing start to its end. No signal is raised, so awaitReturn also proves that a failed
// step makes the run tear itself down. The failure must be the line just before "Shutting down".
void expectFailure(Variant variant, const FailureCase& c) {
  RunFixture f(variant);
  for (const std::string& line : c.scenario) f.scenario(line);
  auto commands = std::make_shared<std::vector<std::string>>();
  recordScripts(f, commands);
  f.start(f.writeConfig(c.config.empty() ? kConfig : c.config));
  f.awaitReturn();
  // The engine's own lines about closing, if it was made, follow the failure line.
  auto lines = withoutPrefix(f.lines());
  // The shortened text matches both "Device closing" and "Device closed". Those lines appear only
  // when the failing step comes after the engine was created, so removing them lets one check
  // serve early and late failures.
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("Device clos"); });
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], c.line);
  EXPECT_EQ(lines.back(), "Shutting down");
  // No hook runs at the end of a failed run, and nothing of the run is left behind.
  EXPECT_TRUE(std::find(commands->begin(), commands->end(), "pre-down") == commands->end());
  EXPECT_TRUE(std::find(commands->begin(), commands->end(), "post-down") == commands->end());
  EXPECT_TRUE(f.machine.wintun.adapters().empty());
  EXPECT_TRUE(f.machine.wireguard.adapters().empty());
  EXPECT_EQ(f.machine.network.adapters().size(), 1u);
}

// The endpoint is a host name, so the run has to resolve it, and the resolution faults take
// effect. It has no hooks and no address.
const std::string kHostConfig = std::string("[Interface]\nPrivateKey = ") + testing::kPrivateKey +
                                "\n[Peer]\nPublicKey = " + testing::kPublicKey +
                                "\nEndpoint = vpn.example:51820\n";

TEST(MyRunHushlink, EachStepFailsWithItsCode) {
  // Most rows inject a system fault, and the last one fails through its configuration alone: it
  // sets only H1, to the value h2 already has, which passes the parser and is refused when the
  // engine is configured. The session fault has no text in the message table, so its code appears
  // in hex: 1450 is 0x5AA.
  const FailureCase cases[] = {
      {{"fail WintunCreateAdapter 5"}, "",
       "Unable to create Wintun interface: Error creating interface: Access is denied."},
      {{"fail WintunStartSession 1450"}, "",
       "Unable to create Wintun interface: Error starting session: Unknown Windows error "
       "0x000005AA."},
      {{"library wintun missing"}, "",
       "Unable to create Wintun interface: Error creating interface: Error loading wintun.dll DLL: "
       "Unable to load library: The specified module could not be found."},
      {{"function WintunCreateAdapter missing"}, "",
       "Unable to create Wintun interface: Error creating interface: Error getting "
       "WintunCreateAdapter address: The specified procedure could not be found."},
      {{"resolve-error vpn.example 11001"}, kHostConfig,
       "Unable to resolve one or more DNS hostname endpoints: No such host is known."},
      {{"token no-size"}, "",
       "Unable to drop privileges: GetTokenInformation failed to provide a buffer size"},
      {{"token truncated"}, "", "Unable to drop privileges: GetTokenInformation returned incomplete data"},
      {{"fail AdjustTokenPrivileges 1300"}, "",
       "Unable to drop privileges: Not all privileges or groups referenced are assigned to the "
       "caller."},
      {{"fail CreateNamedPipe 5"}, "", "Unable to listen on named pipe: Access is denied."},
      {{}, std::string("[Interface]\nPrivateKey = ") + testing::kPrivateKey + "\nH1 = 2\n",
       "Unable to set device configuration: h1 and h2 give the same message header 2"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.line);
    expectFailure(Variant::kHushlink, c);
  }
}

TEST(MyRunCorelink, EachStepFailsWithItsCode) {
  // Here the kernel driver does the work, so neither Wintun nor the control pipe has a row. In the
  // logging rows the adapter already exists when the step fails, so the check in expectFailure for
  // an empty driver also proves that a half-finished creation is undone.
  const FailureCase cases[] = {
      {{"fail WireGuardCreateAdapter 5"}, "",
       "Unable to create network adapter: Error creating adapter: Access is denied."},
      {{"library wireguard missing"}, "",
       "Unable to create network adapter: Error creating adapter: Error loading wireguard.dll DLL: "
       "Unable to load library: The specified module could not be found."},
      {{"function WireGuardSetAdapterLogging missing"}, "",
       "Unable to create network adapter: Error enabling adapter logging: Error getting "
       "WireGuardSetAdapterLogging address: The specified procedure could not be found."},
      {{"fail WireGuardSetAdapterLogging 5"}, "",
       "Unable to create network adapter: Error enabling adapter logging: Access is denied."},
      {{"resolve-error vpn.example 11001"}, kHostConfig,
       "Unable to resolve one or more DNS hostname endpoints: No such host is known."},
      {{"token no-size"}, "",
       "Unable to drop privileges: GetTokenInformation failed to provide a buffer size"},
      {{"fail WireGuardSetConfiguration 87"}, "",
       "Unable to set device configuration: The parameter is incorrect."},
      {{"fail WireGuardSetAdapterState 31"}, "",
       "Unable to bring up adapter: A device attached to the system is not functioning."},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.line);
    expectFailure(Variant::kCorelink, c);
  }
}

TEST(MyRun, LoadFailureHasNoPrefixAndRunsNothing) {
  for (Variant variant : {Variant::kHushlink, Variant::kCorelink}) {
    RunFixture f(variant);
    auto commands = std::make_shared<std::vector<std::string>>();
    recordScripts(f, commands);
    // The "!" is at index 2 of "no!e", which is the position the message reports. The key text
    // itself is replaced by "[redacted]", so a mistyped key doesn't end up in the log.
    f.start(f.writeConfig("[Interface]\nPrivateKey = no!e\n"));
    f.awaitReturn();
    const auto lines = f.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0],
        R"(Unable to load configuration from path: Invalid key: illegal base64 data at input byte 2: "[redacted]")");
    EXPECT_EQ(lines[1], "Shutting down");
    EXPECT_TRUE(commands->empty());
  }
}

TEST(MyRun, HookFailuresFollowTheirRules) {
  // A failing PreUp ends the start with the script code; a failing PreDown keeps PostDown away.
  {
    RunFixture f(Variant::kCorelink);
    auto commands = std::make_shared<std::vector<std::string>>();
    recordScripts(f, commands, "pre-up");
    f.start(f.writeConfig(kConfig));
    f.awaitReturn();
    EXPECT_EQ(f.lines()[f.lines().size() - 2],
              "[wg0] An error occurred while running a configuration script command: The command "
              "failed.");
    // A hook that fails counts as a failed start, so the down hooks stay away although corelink's
    // adapter already exists. In the signal test below PreUp succeeds at the same point and both
    // down hooks run.
    EXPECT_EQ(*commands, std::vector<std::string>{"pre-up"});
  }
  {
    RunFixture f(Variant::kHushlink);
    auto commands = std::make_shared<std::vector<std::string>>();
    recordScripts(f, commands, "pre-down");
    f.start(f.writeConfig(kConfig));
    f.awaitLine("[wg0] Startup complete");
    f.signals.raise(ConsoleSignal::kInterrupt);
    f.awaitReturn();
    EXPECT_EQ(*commands, (std::vector<std::string>{"pre-up", "post-up", "pre-down"}));
    // The failed PreDown adds no failure line at the end and doesn't stop the rest of the
    // teardown.
    EXPECT_EQ(f.lines().back(), "[wg0] Shutting down");
  }
}

TEST(MyRun, VersionWarningsAndBanner) {
  RunFixture h(Variant::kHushlink);
  h.scenario("driver-version wintun none");
  h.scenario("os 10 0 20348 server");
  h.scenario(R"(registry ServerCore dword 1 Software\Microsoft\Windows NT\CurrentVersion\Server\ServerLevels)");
  // The banner combines two of these settings: "server" gives "Windows Server" and the registry
  // value adds "Core". The missing driver version is only a warning, so the run still completes
  // its start.
  h.start(h.writeConfig(kConfig));
  h.awaitLine("[wg0] Startup complete");
  const auto lines = withoutPrefix(h.lines());
  EXPECT_EQ(lines[0], "Starting WireGuard/0.3.15 (Windows Server Core 10.0.20348; amd64)");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Warning: unable to determine Wintun version: The system cannot find the file "
                      "specified."),
            lines.end());
  h.signals.raise(ConsoleSignal::kInterrupt);
  h.awaitReturn();
}

// A watcher the test drives: its queues feed the run's final wait.
class FakeWatcher final : public InterfaceWatcher {
 public:
  // Both queues ring the run's own doorbell, so a push from the test wakes the final wait just as
  // a real event would.
  explicit FakeWatcher(Doorbell& doorbell) : errors_(2, &doorbell), started_(4, &doorbell) {}
  BoundedQueue<InterfaceWatcherError>& errors() override { return errors_; }
  BoundedQueue<uint16_t>& started() override { return started_; }
  void Configure(const WatchedAdapter& adapter) override { configured = adapter; }
  // The order lets a test stop a teardown halfway. It first reports that Destroy has begun, then
  // blocks if `holdDestroy` is set, and counts only when it is finished. Set `holdDestroy` before
  // handing the watcher to the run.
  void Destroy() override {
    destroyStarted.release();
    if (holdDestroy) releaseDestroy.acquire();
    ++destroyed;
  }

  WatchedAdapter configured;
  std::atomic<int> destroyed{0};
  bool holdDestroy = false;
  // Semaphores, not latches: MinGW's latch waits on an atomic, which loses wake-ups there.
  std::binary_semaphore destroyStarted{0};
  std::binary_semaphore releaseDestroy{0};

 private:
  BoundedQueue<InterfaceWatcherError> errors_;
  BoundedQueue<uint16_t> started_;
};

TEST(MyRunCorelink, StartupCompleteOnTheFirstFamilyOnly) {
  RunFixture f(Variant::kCorelink);
  FakeWatcher* watcher = nullptr;
  std::mutex m;
  std::condition_variable cv;
  // The run calls this on its own thread, so the pointer is handed over under the mutex. The raw
  // pointer stays valid after the move because ownership passes to the run without moving the
  // object.
  f.stages.watchInterface = [&](Doorbell& doorbell) -> Result<std::unique_ptr<InterfaceWatcher>> {
    auto made = std::make_unique<FakeWatcher>(doorbell);
    std::lock_guard lock(m);
    watcher = made.get();
    cv.notify_all();
    return std::unique_ptr<InterfaceWatcher>(std::move(made));
  };
  f.start(f.writeConfig(kConfig));
  f.awaitLine("[wg0] Setting interface configuration");
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return watcher != nullptr; });
  }
  // The first address family to start, here IPv6, completes the startup. The IPv4 event that
  // follows must not log it again, which the count below checks. The error pushed last is what
  // ends the run.
  ASSERT_TRUE(watcher->started().push(kAfInet6));
  f.awaitLine("[wg0] Startup complete");
  ASSERT_TRUE(watcher->started().push(kAfInet));
  ASSERT_TRUE(watcher->errors().push({10, Error::text("unable to set ips: boom")}));
  f.awaitReturn();
  const auto lines = withoutPrefix(f.lines());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Startup complete"), 1);
  EXPECT_EQ(lines[lines.size() - 2],
            "Unable to configure adapter network settings: unable to set ips: boom");
  // This reads through the raw pointer after the teardown, so the run must keep the watcher object
  // until the run itself is destroyed.
  EXPECT_EQ(watcher->destroyed, 1);
  EXPECT_NE(watcher->configured.luid, 0u);
  EXPECT_NE(watcher->configured.adapter, nullptr);
  EXPECT_TRUE(f.machine.wireguard.adapters().empty());
}

TEST(MyRunCorelink, DriverReceivesTheBuiltConfiguration) {
  RunFixture f(Variant::kCorelink);
  f.start(f.writeConfig(kConfig));
  f.awaitLine("[wg0] Setting interface configuration");
  // Without a watcher nothing ends the wait but a signal; the adapter is up meanwhile.
  std::vector<SimDriverAdapter> adapters;
  // The awaited log line comes before the adapter is brought up, and no later line marks that
  // moment, so the test polls. It gives up after 1000 sleeps of at least one millisecond, about a
  // second or more of real time.
  for (int i = 0; i < 1000; ++i) {
    adapters = f.machine.wireguard.adapters();
    if (!adapters.empty() && adapters[0].state == WireGuardAdapterState::kUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(adapters.size(), 1u);
  auto config = ParseTunnelConfig(kConfig, "wg0", Variant::kCorelink);
  ASSERT_TRUE(config);
  // The same text is parsed again with the same name and variant, so the comparison covers exactly
  // the bytes the driver was given.
  EXPECT_EQ(adapters[0].configuration, BuildDriverConfiguration(*config));
  EXPECT_TRUE(adapters[0].logging);
  EXPECT_EQ(adapters[0].tunnelType, "WireGuard");
  f.signals.raise(ConsoleSignal::kInterrupt);
  f.awaitReturn();
  EXPECT_TRUE(f.machine.wireguard.adapters().empty());
}

// The lines logged after the signal's own line.
std::vector<std::string> linesAfterSignal(RunFixture& f) {
  const auto lines = withoutPrefix(f.lines());
  const auto signal = std::find(lines.begin(), lines.end(), "Signal interrupt received");
  // EXPECT is used because ASSERT can't return from a function with a result. When the signal line
  // is missing the whole log is returned, so the caller's comparison prints it.
  EXPECT_NE(signal, lines.end());
  return signal == lines.end() ? lines : std::vector<std::string>(signal + 1, lines.end());
}

TEST(MyRun, SignalDuringStartupStopsItAndTearsDownOnce) {
  for (int round = 0; round < 20; ++round) {
    for (Variant variant : {Variant::kHushlink, Variant::kCorelink}) {
      RunFixture f(variant);
      // PreUp is still running when the signal arrives, and ends only once it has been logged.
      auto commands = std::make_shared<std::vector<std::string>>();
      // The hook runs inside a start step, with stepMutex_ held, and waits there for the signal's
      // log line. The signal must therefore be logged before its teardown asks for that mutex, or
      // both sides would wait forever. The rounds repeat because two threads race from here on.
      f.stages.runScript = [&f, commands](const std::string& command, const std::string&) {
        commands->push_back(command);
        if (command == "pre-up") {
          f.signals.raise(ConsoleSignal::kInterrupt);
          f.awaitLine("[wg0] Signal interrupt received");
        }
        return Error();
      };
      f.start(f.writeConfig(kConfig));
      EXPECT_EQ(f.awaitExit(), std::vector<int>{0});
      f.awaitReturn();
      // One line means no further step began, no failure was recorded and the teardown ran once.
      // The engine wasn't created yet, so it logs nothing about closing.
      EXPECT_EQ(linesAfterSignal(f), std::vector<std::string>{"Shutting down"});
      // corelink's adapter exists before PreUp, so a clean teardown runs the down hooks.
      const std::vector<std::string> hooks =
          variant == Variant::kHushlink
              ? std::vector<std::string>{"pre-up"}
              : std::vector<std::string>{"pre-up", "pre-down", "post-down"};
      EXPECT_EQ(*commands, hooks);
      EXPECT_TRUE(f.machine.wintun.adapters().empty());
      EXPECT_TRUE(f.machine.wireguard.adapters().empty());
    }
  }
}

TEST(MyRun, SignalDuringResolutionRetriesIsNoFailure) {
  for (Variant variant : {Variant::kHushlink, Variant::kCorelink}) {
    RunFixture f(variant);
    // The run sleeps between resolution attempts until the signal arrives.
    f.scenario("resolve-error vpn.example 11002");
    f.start(f.writeConfig(kHostConfig));
    // Error 11002 is retried, while 11001 in the tables above fails at once. The test never
    // advances the simulated clock, so the sleep between attempts can end only by being cancelled
    // when the teardown begins. That cancelled resolution must not be reported as a failure.
    f.machine.clock.awaitWaiters(1);
    f.signals.raise(ConsoleSignal::kInterrupt);
    EXPECT_EQ(f.awaitExit(), std::vector<int>{0});
    f.awaitReturn();
    // The first attempt's notice may come after the signal (the clock's waiter may have been
    // another task); no failure line may.
    std::vector<std::string> after = linesAfterSignal(f);
    std::erase_if(after, [](const std::string& line) {
      return line.starts_with("Temporary DNS error when resolving vpn.example");
    });
    EXPECT_EQ(after, std::vector<std::string>{"Shutting down"});
  }
}

TEST(MyRun, SignalDuringAFailuresTeardownWaitsForIt) {
  for (int round = 0; round < 20; ++round) {
    RunFixture f(Variant::kHushlink);
    FakeWatcher* watcher = nullptr;
    std::atomic<bool> made{false};
    f.stages.watchInterface = [&](Doorbell& doorbell) -> Result<std::unique_ptr<InterfaceWatcher>> {
      // The watcher is created before the Wintun adapter, so it already exists when the injected
      // failure starts the teardown. `made` is set after the pointer, so the loop below can't see
      // true while the pointer is still null.
      auto w = std::make_unique<FakeWatcher>(doorbell);
      w->holdDestroy = true;
      watcher = w.get();
      made = true;
      return std::unique_ptr<InterfaceWatcher>(std::move(w));
    };
    f.scenario("fail WintunCreateAdapter 5");
    f.start(f.writeConfig(kConfig));
    while (!made) std::this_thread::yield();
    // From here the failure's teardown is known to be inside Destroy. The signal then asks for a
    // second teardown, which has to wait for the first instead of repeating it: "Shutting down"
    // appears once and Destroy runs once. The exit status is still 0, because it comes from the
    // signal and not from the failed step.
    watcher->destroyStarted.acquire();
    f.signals.raise(ConsoleSignal::kTerminate);
    f.awaitLine("[wg0] Signal terminated received");
    watcher->releaseDestroy.release();
    EXPECT_EQ(f.awaitExit(), std::vector<int>{0});
    f.awaitReturn();
    const auto lines = withoutPrefix(f.lines());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Shutting down"), 1);
    EXPECT_EQ(watcher->destroyed, 1);
  }
}

}  // namespace
}  // namespace hl
