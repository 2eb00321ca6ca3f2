#include "platform/memory.hpp"

namespace velkar::platform {

// The Windows heap decommits large free blocks by itself; there is no
// per-thread arena to trim.
void returnFreeMemory() {}

// Thresholds that grow with use are glibc's; the Windows heap has none.
void limitHeapRetention() {}

}  // namespace velkar::platform
