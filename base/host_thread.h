// The scheduling priority of the calling thread; one source per operating system implements it.
#pragma once

namespace hl {

// Moves the calling thread, and no other, to the lowest priority of the normal class: threads of
// higher priority preempt it, yet it is never starved as an idle-class thread could be.
void lowerThisThreadsPriority();

// The calling thread's priority as the host counts it (Linux: its nice value; Windows: its
// thread priority).
int thisThreadsPriority();

// What thisThreadsPriority() reads after lowerThisThreadsPriority().
extern const int kLowestNormalPriority;

}  // namespace hl
