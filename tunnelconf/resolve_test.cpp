/*
 * Runs the resolver and the boot decision against a simulated name service, service context and
 * clock, so that waits of minutes take no real time. Each test builds a ResolverFixture with a
 * variant and an uptime. Lookups through the fixture's resolve run on a second thread while the
 * test thread moves the clock, after which the result, lookup count, simulated time or log lines
 * can be checked.
 */
#include "tunnelconf/resolve.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/sim/sim_resolver.h"
#include "platform/sim/sim_service_context.h"

namespace hl {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so `text` must be a valid address literal.
ResolvedAddress v4(const char* text) { return {*IpAddress::parse(text, false), 0}; }
ResolvedAddress v6(const char* text, uint32_t scope = 0) {
  return {*IpAddress::parse(text, false), scope};
}

// What boot and resolver refer to is declared before them, so it is built earlier and outlives
// them. The default uptime of 1h lies outside hushlink's 240 s boot window.
struct ResolverFixture {
  explicit ResolverFixture(Variant variant, std::chrono::milliseconds uptime = 1h)
      : clock(uptime), boot(variant, service, clock, log), resolver(names, boot, clock, log) {}

  // Resolves on another thread, moving the sim clock on whenever the resolver sleeps.
  Result<std::string> resolve(const std::string& host) {
    auto done = std::async(std::launch::async, [&] { return resolver.ResolveEndpointHost(host); });
    // The resolver sleeps on the simulated clock, so this loop must keep moving it until the
    // future is ready; calling get() straight away would hang at the first wait.
    while (done.wait_for(0s) != std::future_status::ready) {
      clock.advanceToNextDeadline();
      std::this_thread::yield();
    }
    return done.get();
  }

  std::vector<std::string> lines;
  Log log{[this](const LogLine& line) { lines.emplace_back(line.message); }};
  sim::SimResolver names;
  sim::SimServiceContext service;
  SimClock clock;
  BootTimeStart boot;
  EndpointResolver resolver;
};

TEST(ResolveEndpointHost, LiteralsResolveToThemselves) {
  ResolverFixture f(Variant::kHushlink);
  EXPECT_EQ(*f.resolve("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(*f.resolve("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(*f.resolve("fe80::1%5"), "fe80::1%5");
  EXPECT_EQ(f.clock.now(), 0s);
}

TEST(ResolveEndpointHost, FirstIpv4WinsWhateverTheOrder) {
  ResolverFixture f(Variant::kHushlink);
  f.names.setAnswer("both.example", {v6("2001:db8::7"), v4("192.0.2.7"), v4("192.0.2.8")});
  // Scope 12 comes back as the "%12" suffix, and the second IPv6 address is ignored.
  f.names.setAnswer("six.example", {v6("fe80::9", 12), v6("2001:db8::9")});
  EXPECT_EQ(*f.resolve("both.example"), "192.0.2.7");
  EXPECT_EQ(*f.resolve("six.example"), "fe80::9%12");
  f.names.setAnswer("none.example", {});
  EXPECT_TRUE(f.resolve("none.example").error().hasCode(win::kWsaHostNotFound));
}

TEST(ResolveEndpointHost, TemporaryFailuresRetryWithinTheBudget) {
  using std::chrono::milliseconds;
  // An uptime of 1h gives 10 attempts and 36 s of waits; 100s gives 40 and 156 s. The second run
  // ends at an uptime of 256 s, past the 240 s limit, which shows that the budget is fixed at the
  // start.
  for (auto [uptime, attempts] : {std::pair<milliseconds, int>{1h, 10}, {100s, 40}}) {
    ResolverFixture f(Variant::kHushlink, uptime);
    f.names.setFailure("slow.example", win::kWsaTryAgain);
    auto result = f.resolve("slow.example");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().hasCode(win::kWsaTryAgain));
    EXPECT_EQ(f.names.lookups("slow.example"), attempts);
    EXPECT_EQ(f.clock.now(), 4s * (attempts - 1));
    // The last failure is logged too, although no wait follows it.
    ASSERT_EQ(f.lines.size(), static_cast<size_t>(attempts));
    EXPECT_EQ(f.lines[0], "Temporary DNS error when resolving slow.example, sleeping for 4 seconds");
  }
}

TEST(ResolveEndpointHost, RecoversAfterTemporaryFailures) {
  ResolverFixture f(Variant::kHushlink);
  f.names.setAnswer("later.example", {v4("192.0.2.3")});
  // Two failures come before the answer, so the third attempt succeeds after 2 x 4 s.
  f.names.setFailure("later.example", win::kWsaTryAgain, 2);
  EXPECT_EQ(*f.resolve("later.example"), "192.0.2.3");
  EXPECT_EQ(f.clock.now(), 8s);
}

TEST(ResolveEndpointHost, HostNotFoundRetriesOnlyAtBootWithoutInternet) {
  // A late start or a working connection is enough to limit the lookups to one; the third case
  // uses up the boot budget.
  const struct {
    std::chrono::milliseconds uptime;
    bool connected;
    int lookups;
  } cases[] = {{1h, false, 1}, {100s, true, 1}, {100s, false, 40}};
  for (const auto& c : cases) {
    ResolverFixture f(Variant::kHushlink, c.uptime);
    f.names.setInternetConnected(c.connected);
    EXPECT_TRUE(f.resolve("gone.example").error().hasCode(win::kWsaHostNotFound));
    EXPECT_EQ(f.names.lookups("gone.example"), c.lookups);
    if (c.lookups > 1) {
      EXPECT_EQ(f.lines[0],
                "Host not found when resolving gone.example, but no Internet connection "
                "available, sleeping for 4 seconds");
    }
  }
}

TEST(ResolveEndpointHost, OtherErrorsReturnAtOnce) {
  // An uptime of 10s grants the boot budget, so the single lookup is due to the error code alone.
  ResolverFixture f(Variant::kHushlink, 10s);
  f.names.setFailure("odd.example", win::kWsaNoData);
  EXPECT_TRUE(f.resolve("odd.example").error().hasCode(win::kWsaNoData));
  EXPECT_EQ(f.names.lookups("odd.example"), 1);
}

TEST(BootTimeStart, CorelinkDecidesOncePerProcess) {
  // The rows cover a run outside a service, the start reason flags, the uptime fallback on both
  // sides of its 10 minute limit, and an unreadable reason, which is logged and counts as no boot
  // start.
  const struct {
    bool service;
    Result<uint32_t> reason;
    std::chrono::milliseconds uptime;
    bool holds;
    bool logsError;
  } cases[] = {
      {false, uint32_t{kServiceStartReasonAuto}, 1s, false, false},
      {true, uint32_t{kServiceStartReasonAuto}, 1h, true, false},
      {true, uint32_t{kServiceStartReasonDelayedAuto}, 1h, true, false},
      {true, uint32_t{kServiceStartReasonDemand}, 1s, false, false},
      {true, Error::system(win::kProcNotFound), 9min, true, false},
      {true, Error::system(win::kProcNotFound), 10min, false, false},
      {true, Error::system(win::kAccessDenied), 1s, false, true},
  };
  for (const auto& c : cases) {
    ResolverFixture f(Variant::kCorelink, c.uptime);
    f.service.setService(c.service, c.reason);
    EXPECT_EQ(f.boot.holds(), c.holds);
    // Flipping the service state would turn the true rows false if the decision were made anew.
    f.service.setService(!c.service, uint32_t{0});
    EXPECT_EQ(f.boot.holds(), c.holds);  // not asked again
    ASSERT_EQ(f.lines.size(), c.logsError ? 1u : 0u);
    if (c.logsError) {
      EXPECT_EQ(f.lines[0], "Unable to determine service start reason: Access is denied.");
    }
  }
}

TEST(BootTimeStart, HushlinkFollowsUptime) {
  ResolverFixture f(Variant::kHushlink, 239s);
  EXPECT_TRUE(f.boot.holds());
  // Exactly 240 s still counts; one millisecond more does not.
  f.clock.advance(1s);
  EXPECT_TRUE(f.boot.holds());
  f.clock.advance(1ms);
  EXPECT_FALSE(f.boot.holds());
}

TEST(ResolvePeerEndpoints, ReplacesHostsInOrderAndStopsAtFirstFailure) {
  ResolverFixture f(Variant::kCorelink);
  f.names.setAnswer("a.example", {v4("192.0.2.1")});
  TunnelConfig config;
  config.peers.resize(3);
  config.peers[0].endpoint = {"a.example", 1};
  config.peers[2].endpoint = {"b.example", 3};
  // Runs on the test thread with nothing moving the clock, so no lookup here may reach a wait.
  Error error = f.resolver.ResolvePeerEndpoints(config);
  EXPECT_TRUE(error.hasCode(win::kWsaHostNotFound));
  EXPECT_EQ(config.peers[0].endpoint.host, "192.0.2.1");
  EXPECT_EQ(config.peers[1].endpoint.host, "");
  EXPECT_EQ(config.peers[2].endpoint.host, "b.example");
}

}  // namespace
}  // namespace hl
