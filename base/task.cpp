/*
 * Keeps exceptions inside the thread that raised them: startTask runs its body through runGuarded,
 * because an exception leaving a thread function would terminate the process.
 */
#include "base/task.h"

#include <cstdio>
#include <exception>

namespace hl {

void runGuarded(const char* what, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: unexpected exception: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unexpected exception\n", what);
  }
}

std::jthread startTask(std::string name, std::function<void(std::stop_token)> body) {
  return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) {
    runGuarded(name.c_str(), [&] { body(stop); });
  });
}

}  // namespace hl
