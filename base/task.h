// Tasks: threads whose body never lets an exception escape.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace hl {

// Runs `body`, reporting (on standard error) and swallowing anything it throws.
void runGuarded(const char* what, const std::function<void()>& body);

// Starts `body` on its own thread; the returned jthread asks it to stop and joins it when
// destroyed, so its owner decides the thread's lifetime.
std::jthread startTask(std::string name, std::function<void(std::stop_token)> body);

}  // namespace hl
