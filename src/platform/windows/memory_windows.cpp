#include "platform/memory.hpp"

namespace velkar::platform {

// The Windows heap decommits large free blocks by itself; there is no
// per-thread arena to trim.
void returnFreeMemory() {}

}  // namespace velkar::platform
