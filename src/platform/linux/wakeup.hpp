// An eventfd that a cancellation callback rings to wake a thread blocked in
// poll(). Held by shared_ptr: the callback may run on any thread, even after
// the waiter has returned.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace velkar::platform {

struct Wakeup {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Wakeup() = default;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    ~Wakeup() {
        if (fd >= 0) ::close(fd);
    }
    void ring() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
};

}  // namespace velkar::platform
