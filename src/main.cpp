// Process entry: reads the command line, runs a command of it or the main
// flow, ends at once.
#include "app/app.hpp"
#include "app/command_line.hpp"
#include "app/log_file.hpp"
#include "platform/executable.hpp"
#include "platform/memory.hpp"
#include "platform/terminal.hpp"
#include "util/log.hpp"

#ifndef VELKAR_LOG_TO_FILE
#define VELKAR_LOG_TO_FILE 0
#endif

int main(int argc, char** argv) {
    velkar::platform::limitHeapRetention();
    // Log lines reach a console in its own way (a Windows console reads UTF-16).
    velkar::util::setLogStandardError(
        [](std::string_view line) { velkar::platform::writeStandard(velkar::platform::StandardStream::Error, line); });
    const auto args = velkar::platform::commandLineArguments(argc, argv);
    velkar::platform::setArgv0(args.empty() ? "" : args[0]);
    const bool command = velkar::app::isCommandLine(args);
    // A program without a console keeps its log where it can be found.
    if (VELKAR_LOG_TO_FILE && !command) velkar::app::logToFile(velkar::app::logFilePath());
    int status = command ? velkar::app::runCommandLine(args) : velkar::app::run();
    // Background work still running (a download, an open dialog) ends with
    // the process; nothing waits for it.
    velkar::app::endProcess(status);
}
