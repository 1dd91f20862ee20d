// Which tunnel program is running: tables and the few behavioural differences key off this.
#pragma once

namespace hl {

enum class Variant { kHushlink, kCorelink };

}  // namespace hl
