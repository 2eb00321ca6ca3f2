// Process entry: records argv[0], runs a command of the command line or the
// main flow, ends at once.
#include "app/app.hpp"
#include "app/command_line.hpp"
#include "app/log_file.hpp"
#include "platform/executable.hpp"
#include "platform/memory.hpp"

#ifndef VELKAR_LOG_TO_FILE
#define VELKAR_LOG_TO_FILE 0
#endif

int main(int argc, char** argv) {
    velkar::platform::limitHeapRetention();
    velkar::platform::setArgv0(argc > 0 && argv[0] ? argv[0] : "");
    const bool command = velkar::app::isCommandLine(argc, argv);
    // A program without a console keeps its log where it can be found.
    if (VELKAR_LOG_TO_FILE && !command) velkar::app::logToFile(velkar::app::logFilePath());
    int status = command ? velkar::app::runCommandLine(argc, argv) : velkar::app::run();
    // Background work still running (a download, an open dialog) ends with
    // the process; nothing waits for it.
    velkar::app::endProcess(status);
}
