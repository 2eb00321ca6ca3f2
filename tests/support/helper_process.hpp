// A small program of the test suite's own (velkar_test_helper, built beside
// the test executables) started as a second process through the platform's
// process API: the same on every system, wine included.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "util/context.hpp"

namespace velkar::test {

// The helper's full path (beside the running test executable).
std::string helperProgram();

// Runs the helper with these arguments and waits for it.
std::optional<platform::CommandResult> runHelper(const std::vector<std::string>& args);

// The number of a helper process that has ended.
int endedProcessPid();

// A helper that runs until this object is destroyed: a live process that is
// not this one. It tells its number through a file in folder.
class LiveHelper {
public:
    explicit LiveHelper(const std::filesystem::path& folder);
    ~LiveHelper();
    LiveHelper(const LiveHelper&) = delete;
    LiveHelper& operator=(const LiveHelper&) = delete;
    int pid() const { return pid_; }

private:
    std::filesystem::path pidFile_;
    util::Context ctx_;
    std::jthread runner_;
    int pid_ = 0;
};

}  // namespace velkar::test
