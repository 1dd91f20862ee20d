// Winsock UDP until this build has its backend: a socket layer whose every call fails, naming it
// (a batch to send, which has no failure form, is dropped as a lost one would be).
#pragma once

#include "platform/udp.h"
#include "platform/windows/unavailable.h"

namespace hl {

class UnavailableSocketLayer final : public UdpSocketLayer {
 public:
  // Keeps its own copy: a layer may outlive the stack that made it.
  explicit UnavailableSocketLayer(UnavailableFacility facility) : facility_(std::move(facility)) {}

  Error bindToInterface(IpFamily, uint32_t, bool) override { return facility_.error(); }
  Result<uint16_t> open(uint16_t) override { return facility_.error(); }
  Error setMark(uint32_t) override { return facility_.error(); }
  Error send(const IpAddress&, uint16_t, std::span<const uint8_t>) override {
    return facility_.error();
  }
  void sendBatch(std::span<const UdpOutgoing>) override {}
  Result<size_t> receive(IpFamily, std::span<UdpDatagram>, std::stop_token) override {
    return facility_.error();
  }

 private:
  const UnavailableFacility facility_;
};

class UnavailableUdp final : public UdpStack {
 public:
  explicit UnavailableUdp(Log& log) : facility_(log, "Winsock UDP") {}

  std::unique_ptr<UdpSocketLayer> createSocketLayer() override {
    return std::make_unique<UnavailableSocketLayer>(facility_);
  }

 private:
  UnavailableFacility facility_;
};

}  // namespace hl
