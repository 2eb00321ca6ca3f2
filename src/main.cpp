// Process entry: records argv[0], runs the main flow, ends at once.
#include "app/app.hpp"
#include "platform/executable.hpp"

int main(int argc, char** argv) {
    velkar::platform::setArgv0(argc > 0 && argv[0] ? argv[0] : "");
    // Background work still running (a download, an open dialog) ends with
    // the process; nothing waits for it.
    velkar::app::endProcess(velkar::app::run());
}
