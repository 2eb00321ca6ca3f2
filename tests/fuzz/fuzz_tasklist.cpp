// The output of Windows' tasklist, scanned for a process number.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/tasklist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    int pid;
    std::memcpy(&pid, data, sizeof pid);
    std::string_view out(reinterpret_cast<const char*>(data) + 4, size - 4);
    (void)velkar::platform::tasklistOutputListsPid(out, pid);
    (void)velkar::platform::tasklistOutputListsPid(out, 4242);
    return 0;
}
