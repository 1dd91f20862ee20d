#include "platform/sim/sim_udp.h"

namespace hl {

class SimUdp::Layer final : public UdpSocketLayer {
 public:
  explicit Layer(SimUdp& udp) : udp_(udp) {}
  ~Layer() override {
    if (!open_) return;
    std::lock_guard lock(udp_.mutex_);
    --udp_.openLayers_;
  }

  Result<uint16_t> open(uint16_t port) override {
    if (auto code = udp_.faults_.onCall("bind")) return Error::system(*code);
    std::lock_guard lock(udp_.mutex_);
    if (!open_) ++udp_.openLayers_;
    open_ = true;
    return port != 0 ? port : udp_.nextPort_++;
  }

  Error bindToInterface(IpFamily family, uint32_t interfaceIndex, bool blackhole) override {
    if (auto code = udp_.faults_.onCall("IP_UNICAST_IF")) return Error::system(*code);
    std::lock_guard lock(udp_.mutex_);
    udp_.bindings_.emplace_back(family, SimSocketBinding{interfaceIndex, blackhole});
    return {};
  }

 private:
  SimUdp& udp_;
  bool open_ = false;
};

std::unique_ptr<UdpSocketLayer> SimUdp::createSocketLayer() {
  return std::make_unique<Layer>(*this);
}

std::vector<std::pair<IpFamily, SimSocketBinding>> SimUdp::bindings() const {
  std::lock_guard lock(mutex_);
  return bindings_;
}

int SimUdp::openLayers() const {
  std::lock_guard lock(mutex_);
  return openLayers_;
}

}  // namespace hl
