/*
 * Asks the system for one process number and answers yes only if the command starts, exits with 0
 * and prints that number as a field of its own. Any other outcome reads as not running, so false
 * can also mean the check failed.
 */
#include "platform/tasklist.hpp"

#include <fmt/format.h>

#include "platform/process.hpp"
#include "util/text.hpp"

namespace velkar::platform {

std::vector<std::string> tasklistArguments(int pid) { return {"/FI", fmt::format("PID eq {}", pid), "/NH"}; }

bool tasklistOutputListsPid(std::string_view output, int pid) {
    const std::string_view text = util::trimSpace(output);
    if (text.empty() || text.find("No tasks are running which match") != std::string_view::npos) return false;
    const std::string want = std::to_string(pid);
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = util::trimSpace(text.substr(pos, nl - pos));
        // Fields are separated by runs of white space; a field must match whole.
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && util::isAsciiSpace(line[i])) ++i;
            std::size_t start = i;
            while (i < line.size() && !util::isAsciiSpace(line[i])) ++i;
            // Comparing whole fields keeps 123 from matching inside 1234.
            if (i > start && line.substr(start, i - start) == want) return true;
        }
        // After a last line without a newline, this steps past the end and stops the loop.
        pos = nl + 1;
    }
    return false;
}

bool isProcessRunningWindows(int pid) {
    auto r = runCommand("tasklist", tasklistArguments(pid));
    if (!r || r->exitStatus != 0) return false;
    return tasklistOutputListsPid(r->output, pid);
}

}  // namespace velkar::platform
