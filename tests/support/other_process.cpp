/*
 * Keeps one idle child process whose number a test can use, suspended on Windows and paused after
 * a fork elsewhere. end() kills it and waits for it, and the destructor calls end() again, so a
 * second call has to do nothing.
 */
#include "support/other_process.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <utility>

namespace velkar::test {

#ifdef _WIN32
// Started suspended: it never runs a line until it is ended.
OtherProcess::OtherProcess() {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    wchar_t cmd[] = L"cmd.exe /c exit 0";
    if (CreateProcessW(nullptr, cmd, nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr,
                       &si, &pi)) {
        CloseHandle(pi.hThread);
        handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
        pid_ = static_cast<int>(pi.dwProcessId);
    }
}

void OtherProcess::end() {
    if (!handle_) return;
    // Emptying handle_ makes a later end() return at once instead of using a closed handle.
    auto h = reinterpret_cast<HANDLE>(std::exchange(handle_, 0));
    TerminateProcess(h, 1);
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
}
#else
OtherProcess::OtherProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
        ::pause();
        ::_exit(0);
    }
}

void OtherProcess::end() {
    // A pid of -1 (fork failed) would make kill signal every process it may reach. Once waited
    // for, the number can belong to a stranger, so ended_ prevents a second kill.
    if (pid_ <= 0 || std::exchange(ended_, true)) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}
#endif

OtherProcess::~OtherProcess() { end(); }

int endedProcessPid() {
    OtherProcess p;
    p.end();
    return p.pid();
}

}  // namespace velkar::test
