#include "platform/quit_request.hpp"

#include <windows.h>

namespace velkar::platform {
namespace {

HANDLE quitEvent() {
    static const HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return ev;
}

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            SetEvent(quitEvent());
            // For a closed console the process ends when this returns: give
            // the main flow its moment for the way out.
            if (type == CTRL_CLOSE_EVENT) Sleep(5000);
            return TRUE;
        default: return FALSE;
    }
}

}  // namespace

void prepareProcess() {
    quitEvent();
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void waitForQuitRequest() { WaitForSingleObject(quitEvent(), INFINITE); }

}  // namespace velkar::platform
