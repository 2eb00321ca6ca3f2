#include <malloc.h>

#include <algorithm>

#include "platform/memory.hpp"
#include "platform/process.hpp"

namespace velkar::platform {

// glibc keeps freed memory in every arena a thread has used; malloc_trim
// releases the free chunks' pages in all of them. (The free end of a
// thread's arena is given back only on free, past the trim threshold.)
void returnFreeMemory() { ::malloc_trim(0); }

void limitHeapRetention() {
    constexpr int kThreshold = 256 * 1024;
    ::mallopt(M_MMAP_THRESHOLD, kThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kThreshold);
    // Each arena keeps up to the trim threshold at its free end, and
    // malloc_trim gives back only the main one's: a download's eight
    // transfer threads would each leave their own behind. As many arenas as
    // processors (2 to 4) keep that bounded; the threads' small blocks come
    // from their own caches either way.
    ::mallopt(M_ARENA_MAX, std::clamp(usableProcessors(), 2, 4));
}

}  // namespace velkar::platform
