#include "platform/windows/mib_notification.h"

#include <map>
#include <mutex>

namespace hl::notification_contexts {
namespace {

struct Table {
  std::mutex mutex;  // guards sinks and next
  std::map<uintptr_t, Sink> sinks;
  uintptr_t next = 1;
};

Table& table() {
  static Table instance;
  return instance;
}

}  // namespace

void* add(Sink sink) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  const uintptr_t id = t.next++;
  t.sinks.emplace(id, std::move(sink));
  return reinterpret_cast<void*>(id);
}

void remove(void* context) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.sinks.erase(reinterpret_cast<uintptr_t>(context));
}

void deliver(void* context, const void* row, MibNotificationType type) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.sinks.find(reinterpret_cast<uintptr_t>(context));
  if (it != t.sinks.end()) it->second(row, type);
}

}  // namespace hl::notification_contexts
