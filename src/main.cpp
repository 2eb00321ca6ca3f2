// Process entry: records argv[0], runs a command of the command line or the
// main flow, ends at once.
#include "app/app.hpp"
#include "app/command_line.hpp"
#include "platform/executable.hpp"

int main(int argc, char** argv) {
    velkar::platform::setArgv0(argc > 0 && argv[0] ? argv[0] : "");
    int status = velkar::app::isCommandLine(argc, argv) ? velkar::app::runCommandLine(argc, argv) : velkar::app::run();
    // Background work still running (a download, an open dialog) ends with
    // the process; nothing waits for it.
    velkar::app::endProcess(status);
}
