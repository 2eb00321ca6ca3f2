/*
 * Starts the helper program as a child through platform::runCommand, either run to its end or kept
 * alive on a background thread. LiveHelper gives the child a file name, polls that file until a
 * complete line holds the process number, and ends the child by cancelling the context its command
 * runs under.
 */
#include "support/helper_process.hpp"

#include <chrono>
#include <stdexcept>

#include "platform/executable.hpp"
#include "support/sandbox.hpp"
#include "util/path.hpp"

namespace velkar::test {
namespace fs = std::filesystem;

std::string helperProgram() {
    const auto self = platform::executablePath();
    if (!self) throw std::runtime_error("the test executable's path is unknown");
    return util::utf8Of(util::pathFromUtf8(*self).parent_path() / VELKAR_TEST_HELPER_NAME);
}

std::optional<platform::CommandResult> runHelper(const std::vector<std::string>& args) {
    return platform::runCommand(helperProgram(), args);
}

int endedProcessPid() {
    auto r = runHelper({"pid"});
    if (!r || r->exitStatus != 0) throw std::runtime_error("the helper did not run");
    return std::stoi(r->output);
}

LiveHelper::LiveHelper(const fs::path& folder) : ctx_(util::Context::background().withCancel()) {
    static int n = 0;
    pidFile_ = folder / ("helper-" + std::to_string(++n) + ".pid");
    fs::remove(pidFile_);
    const std::string file = util::utf8Of(pidFile_);
    // runCommand blocks this thread for as long as the child lives. The file name is captured by
    // value, since the local can be gone first.
    runner_ = std::jthread([this, file] { platform::runCommand(helperProgram(), {"hold", file}, ctx_); });
    // Generous: starting a program under wine can take seconds on a busy machine.
    for (int i = 0; i < 6000 && pid_ == 0; ++i) {
        const std::string text = readFile(pidFile_);
        // The line feed marks a complete number: "47" could still be growing, "4711\n" can't.
        if (!text.empty() && text.back() == '\n')
            pid_ = std::stoi(text);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ == 0) {
        // Cancel before throwing: unwinding joins runner_, which would otherwise sit in runCommand
        // until the helper's own time is up.
        ctx_.cancel();
        throw std::runtime_error("the helper did not start");
    }
}

LiveHelper::~LiveHelper() {
    ctx_.cancel();
    runner_.join();
    std::error_code ec;
    fs::remove(pidFile_, ec);
}

}  // namespace velkar::test
