/*
 * Connects clients to named listeners inside one process. A successful connect makes a stream
 * pair, returns the client end at once and queues the server end on the named pipe, where accept
 * picks it up. One mutex and one condition variable serve all the pipes, and a Listener holds only
 * the pipe's name and a reference to SimPipes, so it must not outlive that object.
 */
#include "platform/sim/sim_pipes.h"

#include "platform/sim/sim_security.h"
#include "platform/sim/sim_stream.h"

namespace hl {

class SimPipes::Listener final : public PipeListener {
 public:
  Listener(SimPipes& pipes, std::string name) : pipes_(pipes), name_(std::move(name)) {}
  ~Listener() override { close(); }

  Result<std::unique_ptr<ByteStream>> accept() override { return pipes_.acceptOn(name_); }
  void close() override { pipes_.closePipe(name_); }

 private:
  SimPipes& pipes_;
  const std::string name_;
};

SimPipes::~SimPipes() = default;

Result<std::unique_ptr<PipeListener>> SimPipes::listen(std::string_view name,
                                                       std::string_view securityDescriptor) {
  if (auto code = faults_.onCall("CreateNamedPipe")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  if (auto it = pipes_.find(name); it != pipes_.end() && !it->second->closed) {
    return Error::system(win::kAccessDenied);  // the first instance's owner holds the name
  }
  auto pipe = std::make_shared<Pipe>();
  pipe->securityDescriptor = std::string(securityDescriptor);
  pipes_[std::string(name)] = std::move(pipe);
  return std::unique_ptr<PipeListener>(std::make_unique<Listener>(*this, std::string(name)));
}

Result<std::unique_ptr<ByteStream>> SimPipes::connect(std::string_view name,
                                                      const PipeClient& client) {
  std::lock_guard lock(mutex_);
  auto it = pipes_.find(name);
  if (it == pipes_.end() || it->second->closed) return Error::system(win::kFileNotFound);
  // One matching trustee is enough, and an empty trustee list denies everyone. The default client
  // is an administrator but not the system account, so "BA" admits it and "SY" does not.
  bool granted = false;
  for (const std::string& trustee : sddlFullAccessTrustees(it->second->securityDescriptor)) {
    granted |= (trustee == "SY" && client.system) || (trustee == "BA" && client.administrator) ||
               trustee == client.sid;
  }
  if (!granted) return Error::system(win::kAccessDenied);
  auto [clientEnd, serverEnd] = makeStreamPair();
  it->second->pending.push_back(std::move(serverEnd));
  // Waiters for different names share this condition variable; waking just one could pick an
  // accept on another pipe and leave the right one asleep.
  changed_.notify_all();
  return std::move(clientEnd);
}

std::string SimPipes::securityDescriptor(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = pipes_.find(name);
  return it == pipes_.end() || it->second->closed ? "" : it->second->securityDescriptor;
}

bool SimPipes::listening(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = pipes_.find(name);
  return it != pipes_.end() && !it->second->closed;
}

void SimPipes::closePipe(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = pipes_.find(name);
  if (it == pipes_.end()) return;
  // An accept that is already waiting holds its own reference to the Pipe, so erasing the entry
  // would not wake or end it; the flag is what makes it return.
  it->second->closed = true;
  it->second->pending.clear();
  pipes_.erase(it);
  changed_.notify_all();
}

Result<std::unique_ptr<ByteStream>> SimPipes::acceptOn(const std::string& name) {
  if (auto code = faults_.onCall("ConnectNamedPipe")) return Error::system(*code);
  std::unique_lock lock(mutex_);
  auto it = pipes_.find(name);
  if (it == pipes_.end()) return Error::system(win::kInvalidHandle);
  // The wait below releases the mutex, and closePipe may erase the map entry meanwhile. This copy
  // keeps the Pipe alive, where the iterator would dangle.
  const std::shared_ptr<Pipe> pipe = it->second;
  changed_.wait(lock, [&] { return pipe->closed || !pipe->pending.empty(); });
  if (pipe->closed) return Error::system(win::kInvalidHandle);
  // Connections are handed out in the order the clients connected.
  auto server = std::move(pipe->pending.front());
  pipe->pending.pop_front();
  return server;
}

}  // namespace hl
