#include "platform/quit_request.hpp"

#include <windows.h>

#include <condition_variable>
#include <mutex>

namespace velkar::platform {
namespace {

struct Requests {
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;
    unsigned wakes = 0;  // wake-ups without a request
};

Requests& requests() {
    static Requests r;
    return r;
}

// Runs on a thread the system starts for the console event.
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT: {
            auto& r = requests();
            {
                std::lock_guard lk(r.mu);
                ++r.pending;
            }
            r.cv.notify_all();
            // For a closing console the process ends when this returns: give
            // the orderly way out its time (the system allows about 5 s).
            if (event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(5000);
            return TRUE;
        }
        default: return FALSE;
    }
}

}  // namespace

void holdQuitRequests() {
    static std::once_flag once;  // one handler, however often it is asked for
    std::call_once(once, [] {
        requests();  // made before any event can come
        SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    });
}

bool waitForQuitRequest(std::chrono::milliseconds timeout) {
    auto& r = requests();
    std::unique_lock lk(r.mu);
    const unsigned wakes = r.wakes;
    if (!r.cv.wait_for(lk, timeout, [&] { return r.pending > 0 || r.wakes != wakes; })) return false;
    if (r.pending == 0) return false;
    --r.pending;
    return true;
}

void wakeQuitWaiter(std::jthread&) {
    auto& r = requests();
    {
        std::lock_guard lk(r.mu);
        ++r.wakes;
    }
    r.cv.notify_all();
}

void raiseOpenFileLimit() {}

}  // namespace velkar::platform
