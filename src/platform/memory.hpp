// The process's heap as the operating system sees it.
#pragma once

namespace velkar::platform {

// Hands the heap's free pages back to the system. A burst of work (a sync,
// an analysis of many files) leaves its peak's pages resident in the
// allocator's per-thread arenas long after it is freed; an app that idles in
// the tray between bursts should not keep them. Costs a walk over the free
// lists: call it when a burst has ended, not per allocation.
void returnFreeMemory();

// Keeps what the heap holds close to what is in use. glibc raises its mmap
// and trim thresholds after the first large block is freed (to 2 MiB for a
// 1 MiB buffer), and from then on every thread's arena keeps that much free
// space at its end, which returnFreeMemory cannot hand back. Fixed thresholds
// stop that: large blocks get their own mapping, and an arena gives back
// what its end holds beyond 256 KiB; and there are no more arenas than
// processors (at most 4), since each keeps such an end. Call it first thing
// in main.
void limitHeapRetention();

}  // namespace velkar::platform
