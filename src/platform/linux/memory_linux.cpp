#include <malloc.h>

#include "platform/memory.hpp"

namespace velkar::platform {

// glibc keeps freed memory in every arena a thread has used; malloc_trim
// releases the free pages of all of them, not only the top of the main heap.
void returnFreeMemory() { ::malloc_trim(0); }

}  // namespace velkar::platform
