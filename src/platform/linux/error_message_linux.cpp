#include "platform/error_message.hpp"

namespace velkar::platform {

// Started from a terminal (the usual way on Linux), the log line there says
// it; a desktop session's start gets the same line in its journal.
void showErrorMessage(const std::string&, const std::string&) {}

}  // namespace velkar::platform
