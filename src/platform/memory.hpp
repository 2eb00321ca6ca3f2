// The process's heap as the operating system sees it.
#pragma once

namespace velkar::platform {

// Hands the heap's free pages back to the system. A burst of work (a sync,
// an analysis of many files) leaves its peak's pages resident in the
// allocator's per-thread arenas long after it is freed; an app that idles in
// the tray between bursts should not keep them. Costs a walk over the free
// lists: call it when a burst has ended, not per allocation.
void returnFreeMemory();

}  // namespace velkar::platform
