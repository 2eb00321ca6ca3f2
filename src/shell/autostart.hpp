// Starting the tool with the user's session: the Run entry plus clean-up of
// old Startup-folder files. The stored wish (Config.Autostart) is the
// caller's business.
#pragma once

#include <string>

#include "util/error.hpp"

namespace velkar::shell {

// Makes the system match `on`.
util::Status setAutostart(bool on);

// The user's Startup folder (Linux: the XDG autostart folder).
util::Result<std::string> userStartupDir();

// Writes the Run entry naming exePath (Linux: Velkar.desktop).
util::Status setRunKeyAutostart(const std::string& exePath);
// Deletes the Run entry; a missing one is no error.
util::Status removeRunKeyAutostart();

}  // namespace velkar::shell
