// The engine from a terminal: `velkar sync` and `velkar list`, for dedicated
// servers, scripts and benchmarks. No instance lock, no server, no tray, no
// scheduler; plain `velkar` still starts the desktop application.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace velkar::app {

// Exit statuses of the commands.
inline constexpr int kExitOk = 0;           // up to date, synced, listed
inline constexpr int kExitFilesFailed = 1;  // some files could not be synced, or the series' signature was refused
inline constexpr int kExitUsage = 2;        // bad usage, bad folder, server unreachable or refusing
// The server (or a cache in front of it) served an older publish than the
// one this installation has: nothing changed; a later try may succeed
// (EX_TEMPFAIL).
inline constexpr int kExitStale = 75;
inline constexpr int kExitInterrupted = 130;

struct CommandLine {
    enum class Kind {
        Sync,
        List,
        SetKey,
        CheckKey,
        UserPath,
        Join,
        Leave,
        Servers,
        CheckServer,
        Update,
        Help,
        Version
    } kind = Kind::Help;
    std::string series;
    std::string root;
    std::string server;  // "" = VELKAR_SYNC_URL, config.json's or the build's; join: the server to follow
    std::string key;     // the sync server's public key; "" = config.json's or the one pinned
    std::string folder;  // user-path: the folder
    bool add = true;     // user-path: add (else remove)
    int parallel = 8;
    bool dryRun = false;
    bool check = false;       // update --check: look only
    std::string version;      // update --version: this release, also an older one
    std::string channel;      // update --channel: "" = config.json's
    bool json = false;
    bool verbose = false;  // sync -v: every line of the analysis and the download
    // Apply the planned removals (off by default: nothing Velkar installed
    // goes unless asked); allowMany also when more than half of a series
    // would go; partial installs what arrived when other files failed.
    bool remove = false;
    bool allowMany = false;
    bool partial = false;
    // Paths two series list with different content: this series' file wins.
    bool takeConflicts = false;
};

// True when there is any argument: a command, or a mistake that gets the
// usage. Only a start without arguments is the desktop application.
// args: the whole command line, program name first.
bool isCommandLine(const std::vector<std::string>& args);

// Arguments after the program name. The error text says what is wrong.
util::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

// Runs the command (args: the whole command line, program name first) and
// returns the exit status.
int runCommandLine(const std::vector<std::string>& args);

}  // namespace velkar::app
