// Starting the tool with the user's session: the Run entry plus clean-up of
// old Startup-folder files. The stored wish (Config.Autostart) is the
// caller's business; where the entry lives comes from start-up's runtime
// record.
#pragma once

#include <string>

#include "platform/autostart_entry.hpp"
#include "util/error.hpp"

namespace velkar::shell {

using platform::AutostartPlace;

// Makes the system match `on`.
util::Status setAutostart(const AutostartPlace& place, bool on);

// The user's Startup folder (Linux: the XDG autostart folder).
util::Result<std::string> userStartupDir(const AutostartPlace& place);

// Writes the Run entry naming exePath (Linux: Velkar.desktop).
util::Status setRunKeyAutostart(const AutostartPlace& place, const std::string& exePath);
// Deletes the Run entry; a missing one is no error.
util::Status removeRunKeyAutostart(const AutostartPlace& place);

}  // namespace velkar::shell
