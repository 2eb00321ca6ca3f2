// Processes other than the test's own, for the checks that ask whether the
// process a number names still runs.
#pragma once

#include <cstdint>

namespace velkar::test {

// A process that runs (doing nothing) until end() or until the object goes.
class OtherProcess {
public:
    OtherProcess();
    ~OtherProcess();
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

    int pid() const { return pid_; }
    // Ends it and waits until it has ended.
    void end();

private:
    int pid_ = -1;
    std::intptr_t handle_ = 0;  // the process handle on Windows
    bool ended_ = false;
};

// The number of a process that has ended (and been waited for).
int endedProcessPid();

}  // namespace velkar::test
