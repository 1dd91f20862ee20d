// Text that may hold key material: built in storage reserved once, so no reallocation leaves a
// copy behind, and wiped when released.
#pragma once

#include <string>
#include <string_view>

namespace hl::engine {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(size_t capacity) { text_.reserve(capacity); }
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  // Appends within the reserved capacity; the caller reserved enough.
  void append(std::string_view part);
  std::string_view view() const { return text_; }

 private:
  void wipe();
  std::string text_;
};

}  // namespace hl::engine
