/*
 * Passes log text to one sink under a mutex; line() adds the line feed first, so the sink receives
 * text and line feed in one call.
 */
#include "app/wardhook/addon_log.h"

#include <cstdio>
#include <string>

namespace hl::wardhook {

addon_log::addon_log()
    : out_([](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      }) {}

addon_log::addon_log(sink out) : out_(std::move(out)) {}

void addon_log::line(std::string_view text) {
  std::string whole(text);
  whole += '\n';
  block(whole);
}

void addon_log::block(std::string_view text) {
  std::lock_guard lock(mutex_);
  out_(text);
}

}  // namespace hl::wardhook
