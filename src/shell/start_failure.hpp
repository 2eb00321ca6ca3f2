// What a player is shown when Velkar can't start: a window of its own, in the
// language of the settings, since the program has no console to print to.
#pragma once

#include <string>
#include <string_view>

namespace velkar::shell {

enum class StartFailure {
    PortUnavailable,  // the port is taken or reserved (Hyper-V, WSL 2 and Docker reserve ranges)
    PortInvalid,      // VELKAR_PORT or PORT is no port number
    Other,            // the lock, the built-in files, the sync server address
};

struct StartFailureMessage {
    std::string title;
    std::string text;
};

// The message for a stored language code (exact match, else English); port
// is the port text in use, detail the logged cause.
StartFailureMessage startFailureMessage(std::string_view language, StartFailure kind, std::string_view port,
                                        std::string_view detail);

// Shows the message and returns when the player has closed it (where the
// desktop has no such window: at once; the log holds the cause).
void showStartFailure(const StartFailureMessage& message);

}  // namespace velkar::shell
