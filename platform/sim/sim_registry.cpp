/*
 * Keeps registry values in one flat map, keyed by path and name together; reads can be made to
 * fail through the fault hook.
 */
#include "platform/sim/sim_registry.h"

namespace hl {

std::string SimRegistry::key(std::string_view path, std::string_view name) {
  // The newline keeps path "ab" with name "c" apart from "a" with "bc". Only ASCII letters are
  // folded to lower case.
  std::string out = std::string(path) + '\n' + std::string(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void SimRegistry::setValue(std::string_view path, std::string_view name, RegistryValue value) {
  std::lock_guard lock(mutex_);
  values_[key(path, name)] = std::move(value);
}

Result<RegistryValue> SimRegistry::getLocalMachineValue(std::string_view path,
                                                        std::string_view name) {
  if (auto code = faults_.onCall("RegGetValue")) return Error::system(*code);
  std::lock_guard lock(mutex_);
  auto it = values_.find(key(path, name));
  if (it == values_.end()) return Error::system(win::kFileNotFound);
  return it->second;
}

}  // namespace hl
