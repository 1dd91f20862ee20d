#include "tests/e2e/relay/relay_options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace hl::relay {
namespace {

Error failure(std::string text) {
  return Error::text(std::move(text));
}

std::string shown(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

std::optional<double> parseNumber(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

Result<double> parseInRange(std::string_view key, std::string_view text, double low, double high) {
  const auto value = parseNumber(text);
  if (!value) return failure(std::string(key) + " \"" + std::string(text) + "\" is not a number");
  if (*value < low || *value > high) {
    return failure(std::string(key) + " " + std::string(text) + " is out of range (" + shown(low) +
                   " to " + shown(high) + ")");
  }
  return *value;
}

Result<size_t> parseCount(std::string_view key, std::string_view text, double low, double high) {
  auto value = parseInRange(key, text, low, high);
  if (!value) return value.error();
  if (*value != std::floor(*value)) {
    return failure(std::string(key) + " " + std::string(text) + " is not a whole number");
  }
  return static_cast<size_t>(*value);
}

std::chrono::nanoseconds fromMilliseconds(double ms) {
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(ms * 1e6)));
}

Error applyKey(std::string_view key, std::string_view value, Impairments& to) {
  auto probability = [&](double& field) -> Error {
    auto parsed = parseInRange(key, value, 0, 1);
    if (!parsed) return parsed.error();
    field = *parsed;
    return {};
  };
  if (key == "loss") return probability(to.loss);
  if (key == "reorder") return probability(to.reorder);
  if (key == "duplicate") return probability(to.duplicate);
  if (key == "corrupt") return probability(to.corrupt);
  if (key == "window") {
    if (value == "0") {
      return failure("window 0 is refused: a reordered datagram needs a later one to overtake it");
    }
    auto parsed = parseCount(key, value, 1, 4096);
    if (!parsed) return parsed.error();
    to.window = *parsed;
    return {};
  }
  if (key == "delay" || key == "jitter") {
    auto parsed = parseInRange(key, value, 0, 60000);
    if (!parsed) return parsed.error();
    (key == "delay" ? to.delay : to.jitter) = fromMilliseconds(*parsed);
    return {};
  }
  if (key == "mtu") {
    auto parsed = parseCount(key, value, 68, 65535);
    if (!parsed) return parsed.error();
    to.mtu = *parsed;
    return {};
  }
  if (key == "outage") {
    auto parsed = parseInRange(key, value, 0, 3600);
    if (!parsed) return parsed.error();
    if (*parsed == 0) return failure("outage 0 is refused: an outage lasts some time");
    to.outage = fromMilliseconds(*parsed * 1000);
    return {};
  }
  if (key == "only") {
    if (value != "handshake") {
      return failure("only \"" + std::string(value) + "\" is unknown (only=handshake is)");
    }
    to.handshakesOnly = true;
    return {};
  }
  if (key == "capture" || key == "replay") {
    if (value.empty()) return failure(std::string(key) + " needs a file");
    (key == "capture" ? to.capture : to.replay) = std::string(value);
    return {};
  }
  return failure("unknown key \"" + std::string(key) + "\"");
}

}  // namespace

Result<SocketAddress> parseSocketAddress(std::string_view text) {
  const bool bracketed = text.starts_with('[');
  const size_t colon = bracketed ? text.find("]:") : text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return failure("address \"" + std::string(text) + "\" is not host:port");
  }
  const std::string host(bracketed ? text.substr(1, colon - 1) : text.substr(0, colon));
  const std::string_view portText = text.substr(colon + (bracketed ? 2 : 1));
  auto port = parseCount("port", portText, 1, 65535);
  if (!port) return Error::wrap("address \"" + std::string(text) + "\"", port.error());
  SocketAddress address;
  if (bracketed) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(*port));
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) {
      return failure("address \"" + std::string(text) + "\" has no IPv6 address");
    }
    address.length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(*port));
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) {
      return failure("address \"" + std::string(text) + "\" has no IPv4 address");
    }
    address.length = sizeof(sockaddr_in);
  }
  return address;
}

Error applyImpairmentList(std::string_view list, Impairments& impairments) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      return failure("\"" + std::string(item) + "\" is not key=value");
    }
    if (Error error = applyKey(item.substr(0, equals), item.substr(equals + 1), impairments)) {
      return error;
    }
  }
  if (impairments.jitter > impairments.delay) {
    return failure("jitter is above the delay: datagrams would leave before they arrived");
  }
  return {};
}

Result<RelayOptions> parseRelayOptions(std::span<const std::string_view> arguments) {
  RelayOptions options;
  std::vector<std::string_view> addresses;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (!argument.starts_with("--")) {
      addresses.push_back(argument);
      continue;
    }
    if (i + 1 == arguments.size()) return failure(std::string(argument) + " needs a value");
    const std::string_view value = arguments[++i];
    if (argument == "--seed") {
      auto seed = parseCount("seed", value, 0, 9007199254740992.0);
      if (!seed) return seed.error();
      options.seed = *seed;
      continue;
    }
    std::vector<Impairments*> targets;
    if (argument == "--a2b" || argument == "--both") targets.push_back(&options.directions[0]);
    if (argument == "--b2a" || argument == "--both") targets.push_back(&options.directions[1]);
    if (targets.empty()) return failure("unknown option " + std::string(argument));
    for (Impairments* target : targets) {
      if (Error error = applyImpairmentList(value, *target)) {
        return Error::wrap(std::string(argument), error);
      }
    }
  }
  if (addresses.size() != 4) {
    return failure("expected LOCAL_A PEER_A LOCAL_B PEER_B, got " +
                   std::to_string(addresses.size()) + " addresses");
  }
  for (size_t side = 0; side < 2; ++side) {
    auto local = parseSocketAddress(addresses[side * 2]);
    if (!local) return local.error();
    auto peer = parseSocketAddress(addresses[side * 2 + 1]);
    if (!peer) return peer.error();
    if (local->family() != peer->family()) {
      return failure("side " + std::string(1, static_cast<char>('a' + side)) +
                     ": the local address and the peer's are of different families");
    }
    options.sides[side] = {*local, *peer};
  }
  return options;
}

}  // namespace hl::relay
