#include <malloc.h>

#include "platform/memory.hpp"

namespace velkar::platform {

// glibc keeps freed memory in every arena a thread has used; malloc_trim
// releases the free chunks' pages in all of them. (The free end of a
// thread's arena is given back only on free, past the trim threshold.)
void returnFreeMemory() { ::malloc_trim(0); }

void limitHeapRetention() {
    constexpr int kThreshold = 256 * 1024;
    ::mallopt(M_MMAP_THRESHOLD, kThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kThreshold);
}

}  // namespace velkar::platform
