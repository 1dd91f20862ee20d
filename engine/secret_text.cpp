#include "engine/secret_text.h"

#include <sodium.h>

#include <cassert>
#include <utility>

namespace hl::engine {

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
  other.wipe();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

SecretText::~SecretText() {
  wipe();
}

void SecretText::append(std::string_view part) {
  assert(text_.size() + part.size() <= text_.capacity());
  text_.append(part);
}

void SecretText::wipe() {
  // The whole capacity: a short string's bytes live inside the object, a long one's on the heap.
  sodium_memzero(text_.data(), text_.capacity());
  text_.clear();
}

}  // namespace hl::engine
