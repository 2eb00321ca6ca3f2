/*
 * Runs velkar's commands: runCommandLine has parseCommandLine turn the arguments into one
 * CommandLine and hands it to the code for its kind, whose result is the exit status. The parser
 * checks keys and addresses, and the code behind it parses the same text again and dereferences
 * the result untested, so both must keep using the same checks. Commands that talk to a server
 * build their own engine from the runtime record and the stored settings. In list, sync, servers
 * and update an InterruptWatcher cancels the context on a quit request. Outcomes go to standard
 * output, progress and errors to standard error.
 */
#include "app/command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "api/failure_kinds.hpp"
#include "app/progress_view.hpp"
#include "build_settings.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "platform/quit_request.hpp"
#include "platform/terminal.hpp"
#include "platform/user_path.hpp"
#include "shell/config_store.hpp"
#include "sync/analyse.hpp"
#include "sync/auto_sync_scheduler.hpp"
#include "sync/client.hpp"
#include "sync/community.hpp"
#include "sync/download.hpp"
#include "sync/engine.hpp"
#include "platform/executable.hpp"
#include "platform/game_process.hpp"
#include "platform/process.hpp"
#include "app/update_setup.hpp"
#include "update/release_check.hpp"
#include "protocol/layout.hpp"
#include "sync/installation.hpp"
#include "protocol/statement.hpp"
#include "util/context.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/path.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace velkar::app {
namespace {

// Goes to standard output for help and to standard error behind a usage error. The options, the
// range of --parallel and the exit statuses are written out by hand here, so a change in
// parseCommandLine or in a status has to be repeated in this text.
constexpr std::string_view kUsage =
    "Usage:\n"
    "  velkar                  start Velkar in the background (tray and local page)\n"
    "  velkar sync SERIES --root DIR [--server URL|NAME] [--key KEY] [--parallel N] [--dry-run] [--json]\n"
    "                          [--delete [--delete-many]] [--partial] [--take-conflicts] [-v]\n"
    "                          bring the installation in DIR in step with SERIES\n"
    "  velkar list [--server URL|NAME] [--json]\n"
    "                          print the series the sync server offers\n"
    "  velkar join URL [--key KEY]\n"
    "                          follow the sync server at URL from now on (sync_server_url in config.json;\n"
    "                          a second community's server is added to sync_servers), with --key also its\n"
    "                          public key\n"
    "  velkar leave URL|NAME   stop following a server (by its address or its community's name)\n"
    "  velkar servers [--json] print the servers followed and their communities' names\n"
    "  velkar set-key KEY      store the sync server's public key in config.json (sync_server_key)\n"
    "  velkar update [--check] [--version V] [--channel stable|beta]\n"
    "                          look for a new Velkar (--check: only look); fetch and verify it and,\n"
    "                          on Windows, install it (a running Velkar is ended and started again);\n"
    "                          --version V takes that release, also an older one\n"
    "  velkar check-key KEY    check a public key and print its fingerprint, storing nothing\n"
    "  velkar check-server URL check a sync server's address as join takes it, storing nothing\n"
    "  velkar user-path add|remove DIR\n"
    "                          put DIR on the user's PATH or take it off (Windows; the installer's option)\n"
    "  velkar --help           print this text (also after a command: velkar sync --help)\n"
    "  velkar --version        print the version\n"
    "\n"
    "Options:\n"
    "  --root DIR       the game's installation folder (the one holding AssettoCorsa.exe)\n"
    "  --server URL|NAME\n"
    "                   sync server, by its address or the name of a community followed (default:\n"
    "                   VELKAR_SYNC_URL, else the one joined first, else the built-in one)\n"
    "  --key KEY        the sync server's public key: its series must be signed with it\n"
    "                   (default: sync_server_key of config.json, else the key pinned before)\n"
    "  --parallel N     files downloaded at once, 1 to 32 (default 8)\n"
    "  --dry-run        analyse only: list what would be downloaded or removed, write nothing\n"
    "  --delete         also remove what the series dropped (only files Velkar installed for it;\n"
    "                   changed ones go to the backup folder, replaced originals come back)\n"
    "  --delete-many    with --delete: also when more than half of the series' files would go\n"
    "  --partial        install the files that arrived even when others failed\n"
    "                   (otherwise the series stays as it was)\n"
    "  --take-conflicts for paths another series of the folder ships with other content:\n"
    "                   install this series' file (otherwise the one installed first stays)\n"
    "  --json           print the outcome as one JSON object (a list of names for list)\n"
    "  -v, --verbose    also print what the analysis found for each file and the engine's other notes\n"
    "                   (otherwise only its warnings, the bar and one summary per series)\n"
    "\n"
    "Exit status: 0 up to date or synced, 1 some files failed or the series' signature was refused,\n"
    "2 bad usage or server unreachable,\n"
    "130 interrupted (Ctrl+C: what arrived is kept, the next run continues it).\n"
    "VELKAR_HASH_CACHE=0 turns the digest cache off.\n";

// Everything printed that came from outside (names from manifests, server
// texts, arguments) goes through here: see util::escapeControls.
std::string shown(std::string_view s) { return util::escapeControls(s); }
// A path of the installation as its users read it (see util::inSystemSeparators).
std::string shownPath(std::string_view p) { return shown(util::inSystemSeparators(p)); }

// A line of the process logger (control characters already written out) as
// the terminal shows it: the engine's paths in the system's separator. Its
// paths are written with '\'; the logger's own escapes ("\x1b", "\u009b")
// stay as they are.
std::string logLineForTerminal(std::string_view line) {
    // Where the system's separator is '\' already there is nothing to turn round.
    if constexpr (util::kSystemSeparator == '\\') return std::string(line);
    // Whether n hex digits stand at position at. The length is tested first, so an escape cut off
    // by the end of the line is not read past it. Reading line while out changes is fine:
    // characters are replaced one for one, so the indexes agree.
    auto hexRun = [&](std::size_t at, std::size_t n) {
        if (at + n > line.size()) return false;
        for (std::size_t i = at; i < at + n; ++i)
            if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
        return true;
    };
    std::string out(line);
    // With '/' as the separator, "cars\gt3 \x1b" becomes "cars/gt3 \x1b": the first '\' is
    // followed by 'g' and is replaced, the second opens an escape of two hex digits and stays.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != '\\') continue;
        const char next = i + 1 < out.size() ? out[i + 1] : '\0';
        if ((next == 'x' && hexRun(i + 2, 2)) || (next == 'u' && hexRun(i + 2, 4))) continue;
        out[i] = util::kSystemSeparator;
    }
    return out;
}

// Whether a finished line of the process logger ("YYYY/MM/DD HH:MM:SS " and
// the text) is one of the engine's warnings.
bool isWarning(std::string_view line) {
    // Ten characters of date, a space, eight of time and another space make 20.
    constexpr std::size_t kStampLength = 20;
    // The size test comes first because substr throws when it starts beyond the end of the line.
    return line.size() > kStampLength && line.substr(kStampLength).starts_with("Warnung: ");
}

// The bytes kept in the partial downloads of entries (".part" beside each
// target): what the next run continues after.
std::int64_t keptBytes(const std::vector<protocol::FileInfo>& entries, const std::string& root) {
    // An entry without a usable target path or without a ".part" file adds nothing, so 0 means
    // that there is nothing to continue.
    std::int64_t n = 0;
    for (const auto& e : entries)
        if (auto target = e.Abs(root))
            if (auto st = platform::regularFileStamp(*target + ".part"))
                n += static_cast<std::int64_t>(st->size);
    return n;
}

// Writes the text as it is; whoever calls it has put foreign parts through shown() first.
void printErr(const std::string& s) { platform::writeStandard(platform::StandardStream::Error, s); }

// Escapes text itself, so callers pass it raw. It returns the status too, which lets them write
// "return usageError(...)".
int usageError(const std::string& text) {
    printErr("velkar: " + shown(text) + "\n" + std::string(kUsage));
    return kExitUsage;
}

// Kept apart from printErr so that --json output can be piped while the bar, warnings and errors
// still reach the terminal.
void printOut(const std::string& s) { platform::writeStandard(platform::StandardStream::Output, s); }

// A count below 20, zero included, is taken as no usable width and replaced by 80.
int terminalWidth() {
    const int cols = platform::terminalColumns();
    return cols >= 20 ? cols : 80;
}

// SIGINT, SIGTERM and SIGHUP (Ctrl+C on Windows) cancel the work instead of killing
// the process, so the downloader can remove its temporary files. Held from
// the start (before any other thread) and taken by one watcher.
class InterruptWatcher {
public:
    // Cancels a copy of the context and relies on that reaching the one the work was given. Create
    // it right after the context and before the work starts; until then a quit request is held,
    // not acted on.
    explicit InterruptWatcher(const util::Context& ctx) : ctx_(ctx) {
        thread_ = std::jthread([this](std::stop_token st) {
            // The loop goes on after an interrupt, so a second Ctrl+C cancels again and does not
            // kill the process while it cleans up.
            while (!st.stop_requested()) {
                // The wait ends after 100 ms at the latest to look at the stop token. The second
                // look at it keeps the destructor's wake-up from being counted as an interrupt.
                if (platform::waitForQuitRequest(std::chrono::milliseconds(100)) && !st.stop_requested()) {
                    interrupted_ = true;
                    ctx_.cancel();
                }
            }
        });
    }
    // Wakes the watcher at once instead of letting the process wait out its tick.
    ~InterruptWatcher() {
        // The stop is requested before the wake-up: a watcher woken first could find no stop and
        // go back to waiting.
        thread_.request_stop();
        platform::wakeQuitWaiter(thread_);
    }
    // The thread works through this, so the object has to stay where it was built.
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;
    // Tells a quit request from a deadline. Both end the context and make the work fail, but only
    // the first leads to kExitInterrupted.
    bool interrupted() const { return interrupted_; }

private:
    util::Context ctx_;
    std::atomic<bool> interrupted_{false};
    // Declared last, so it is destroyed, and thereby joined, first: the thread uses ctx_ and
    // interrupted_ until it ends.
    std::jthread thread_;
};

// Puts the current folder before a relative one: "ac" given in "/srv" becomes "/srv/ac". Parts
// such as ".." are not resolved. When the current folder can't be read, dir comes back unchanged
// and the caller's folder check decides.
std::string absoluteFolder(const std::string& dir) {
    if (util::pathFromUtf8(dir).is_absolute()) return dir;
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return dir;
    return util::utf8Of(cwd / util::pathFromUtf8(dir));
}

// Every server followed, the main one first (an unusable main address left out).
std::vector<std::string> followedServers(const Runtime& rt) {
    // The order matters to runServers, which marks the first entry as the main server.
    std::vector<std::string> all;
    if (rt.syncBaseURL) all.push_back(*rt.syncBaseURL);
    all.insert(all.end(), rt.otherServers.begin(), rt.otherServers.end());
    return all;
}

// Equal but for the letter case of ASCII letters.
bool sameButCase(std::string_view a, std::string_view b);

// The server a --server or leave argument names: an address as it is
// (checked), else the community whose profile has that name among the
// servers followed (read from each; letter case aside).
util::Result<std::string> serverNamed(const Runtime& rt, const std::string& text) {
    // "://" alone decides that the text is an address. Such an address need not belong to a server
    // followed; runLeave finds that out by itself. Anything else, a bare host name too, is looked
    // up as a community's name.
    if (text.find("://") != std::string::npos) return syncBaseURL(text);
    const auto config = std::make_shared<const shell::ConfigStore>(rt.configPath);
    // One budget of 30 seconds for all servers together: a slow one leaves less time to those
    // after it.
    auto ctx = util::Context::background().withTimeout(std::chrono::seconds(30));
    std::vector<std::string> found, names;
    for (const auto& url : followedServers(rt)) {
        auto s = syncEngineSettings(rt, url, config);
        // The lookup reads profiles and has no one to tell about a pin, so the callback does
        // nothing.
        s.trust.onPinned = [](const std::string&, const std::string&) {};
        const sync::Engine engine(std::move(s), sync::EngineClients::standard());
        auto profile = sync::refreshCommunityProfile(ctx, engine);
        // A server that fails or has no profile is passed over, so one that is down does not keep
        // the others from being found.
        if (!profile || !*profile) continue;
        names.push_back((*profile)->name);
        if (sameButCase((*profile)->name, text)) found.push_back(url);
    }
    // Exactly one match counts. With two, choosing one could send leave or sync to the wrong
    // community, so the user has to give the address.
    if (found.size() == 1) return found.front();
    if (found.size() > 1)
        return util::fail("several servers followed call their community \"" + text + "\": name one by its address");
    // Lists the names that did answer, as in "A", "B", to help with a mistyped one.
    std::string known;
    for (const auto& n : names) known += (known.empty() ? "" : ", ") + ("\"" + n + "\"");
    return util::fail("no server followed has a community named \"" + text + "\"" +
                      (known.empty() ? std::string(" (and none of them answered with a name)")
                                     : " (the names are " + known + ")"));
}

// --server in place of the environment's address; either is checked once.
util::Result<sync::EngineSettings> engineSettings(const CommandLine& cmd) {
    // Gives list, sync and update their settings. An error here is reported by all three as a
    // usage error.
    const Runtime rt = readRuntime();
    auto url = cmd.server.empty() ? rt.syncBaseURL : serverNamed(rt, cmd.server);
    if (!url) return util::fail(url.error());
    auto s = syncEngineSettings(rt, std::move(*url), std::make_shared<const shell::ConfigStore>(rt.configPath));
    // A run for one server keeps the others' series of the folder apart.
    s.followedServers = followedServers(rt);
    // The key given for the run takes the place of the lookup in config.json, which is left as it
    // is. A malformed key ends the command here, before an engine is built with it.
    if (!cmd.key.empty()) {
        if (auto k = protocol::parseKeyText(cmd.key); !k) return util::fail("--key: " + k.error().text());
        // Holds its own copy of the text, since the settings may be used after cmd is out of
        // reach.
        s.trust.configuredKey = [key = cmd.key] { return key; };
    }
    // runSync puts a callback of its own in this place.
    s.trust.onPinned = [](const std::string&, const std::string&) {};  // the engine's log line says it
    return s;
}

// Equal but for the letter case of ASCII letters.
bool sameButCase(std::string_view a, std::string_view b) {
    // Other bytes have to match exactly: "GT3" equals "gt3", but a capital umlaut differs from its
    // small form. The length test keeps std::equal from reading beyond b.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}

// Asks one server for its series and prints the names, one on each line or as a JSON list. No
// installation folder is involved.
int runList(const CommandLine& cmd) {
    auto settings = engineSettings(cmd);
    if (!settings) return usageError(settings.error().text());
    const sync::Engine engine(*settings, sync::EngineClients::standard());
    // The limit the app gives one auto-sync series; transfers also fail on their own when they stall.
    auto ctx = util::Context::background().withTimeout(sync::kAutoSyncSeriesDeadline);
    InterruptWatcher interrupts(ctx);
    auto names = sync::fetchSeriesList(ctx, engine);
    if (!names) {
        // Looked at before the error is printed: a cancelled context makes the fetch fail as well,
        // and that is no fault of the server.
        if (interrupts.interrupted()) return kExitInterrupted;
        printErr(fmt::format("velkar: cannot list the series of {}: {}\n", shown(settings->baseURL),
                             shown(names.error().text())));
        // A server out of reach shares the status of bad usage, as kUsage says.
        return kExitUsage;
    }
    if (cmd.json) {
        // The names go into the JSON as the server gave them; shown() is for the plain lines
        // below.
        printOut(util::toJson(util::stringList(*names, util::EmptyList::Array)) + "\n");
    } else {
        std::string out;
        for (const auto& n : *names) out += shown(n) + "\n";
        printOut(out);
    }
    return kExitOk;
}

// The text of an exception that reached the top of a command. A file-system
// error names its paths in UTF-8 (its own what() uses the code page).
std::string describeFailure(const std::exception& e) {
    // The result is printed as UTF-8, so a message in another encoding gives way to the fallback.
    auto asText = [](const std::string& s, const std::string& fallback) { return util::isValidUtf8(s) ? s : fallback; };
    // Tested before the general case because a filesystem_error is a std::exception too, and only
    // the derived type gives access to the paths.
    if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        // The error may carry two paths, one or none, and empty ones are left out. A failed rename
        // reads "file system error at A at B: " and the system's message.
        std::string text = "file system error";
        for (const auto* p : {&fe->path1(), &fe->path2()})
            if (!p->empty()) text += " at " + util::utf8Of(*p);
        return text + ": " + asText(fe->code().message(), "error " + std::to_string(fe->code().value()));
    }
    return asText(e.what(), "unexpected error");
}

// One file that was not installed as the manifest wants it, recorded by runSync's onFile callback.
// The flags steer the closing text: inUse brings the hint to close the game, stopped keeps the
// file out of an interrupted run's list.
struct Failure {
    // As the manifest writes it; the separators are turned and escapes added when it is printed.
    std::string path;
    // Raw text, put through shown() for the terminal and written unchanged into the JSON.
    std::string error;
    bool inUse = false;  // held open by another program (the game)
    bool stopped = false;  // cut short by an interrupt or the run's deadline
};

// What the analysis planned besides downloads, for the terminal: removals
// (and why they wait), conflicts, local edits.
std::string planText(const sync::SyncAnalysisResult& a, const CommandLine& cmd, const std::string& series,
                     const std::string& server) {
    // Expects series to be escaped already, as runSync passes it. server is used for comparison,
    // to see whether a conflicting series comes from elsewhere.
    std::string out;
    if (!a.Removals.empty()) {
        out += fmt::format("{}: {} files the series no longer lists:\n", series, a.Removals.size());
        for (const auto& r : a.Removals)
            out += fmt::format("  {}  ({}{})\n", shownPath(r.relativePath),
                               r.action == "backup" ? "changed since installed: to the backup folder" : r.action,
                               r.restoresOriginal ? ", original comes back" : "");
        // The hint names the one option that is missing. With "many", --delete alone is not
        // enough, so --delete-many is named even when --delete was given.
        if (a.RemovalsHeld == "many")
            out += fmt::format("{}: that is more than half of what Velkar installed for it; add --delete-many to "
                               "remove them\n",
                               series);
        else if (!cmd.remove || cmd.dryRun)
            out += fmt::format("{}: run with --delete to remove them\n", series);
    }
    // These two reasons are told whether or not the analysis listed removals along with them.
    if (a.RemovalsHeld == "empty")
        out += fmt::format("{}: the manifest lists no files; nothing is removed\n", series);
    else if (a.RemovalsHeld == "no_game")
        out += fmt::format("{}: AssettoCorsa.exe is not in the folder; nothing is removed\n", series);
    // The host is added when the other series belongs to another server: "gt3" from this server
    // stays "gt3", from another it becomes "gt3 (host)". Without it two series of one name could
    // not be told apart.
    for (const auto& c : a.Conflicts)
        out += fmt::format("  conflict: {} is also in series {} with other content; {} stays\n",
                           shownPath(c.relativePath),
                           shown(c.otherServer.empty() || c.otherServer == server
                                     ? c.otherSeries
                                     : c.otherSeries + " (" + util::hostOfURL(c.otherServer) + ")"),
                           c.keptOther ? "that series' file" : "this series' file");
    for (const auto& p : a.LocalEdits)
        out += fmt::format("  {}: changed by you; a copy goes to the backup folder before it is replaced\n",
                           shownPath(p));
    // Empty when the analysis planned nothing besides downloads, so callers append it without a
    // test.
    return out;
}

// Works in one pass: check the folder, analyse, choose the downloads and removals, let
// sync::download carry them out, then print one report. Failures before the report return early
// with their own message; after it the status depends on interrupts, failed files and the switch.
int runSync(const CommandLine& cmd) {
    // Made absolute once, so the analysis, the download and keptBytes all work on the same folder.
    const std::string root = absoluteFolder(cmd.root);
    // Checked before a server is asked, so a mistyped folder is told at once.
    if (platform::entryKind(root) != platform::EntryKind::Directory)
        return usageError("the installation folder " + root + " does not exist or is not a folder");
    auto settings = engineSettings(cmd);
    if (!settings) return usageError(settings.error().text());
    // A key pinned now is said without -v too (the engine's line says it with -v).
    std::function<void(std::string_view)> note;  // set once the view exists
    // Replaces the silent callback from engineSettings. It holds note by reference, and note is
    // empty until the view exists, hence the test before the call. With -v it keeps quiet, or the
    // pin would be told twice.
    settings->trust.onPinned = [&note, verbose = cmd.verbose, server = settings->baseURL](const std::string& how,
                                                                                          const std::string& fp) {
        if (!verbose && note)
            note(fmt::format("velkar: the key of {} is pinned {}: fingerprint {}\n", shown(server),
                             how == "first-use" ? "on first use" : "after a key change", fp));
    };
    // Built after onPinned is set, because the engine takes its settings here.
    const sync::Engine engine(*settings, sync::EngineClients::standard());

    // Analysis and download together, as the app allows one auto-sync series.
    auto ctx = util::Context::background().withTimeout(sync::kAutoSyncSeriesDeadline);
    // From here on Ctrl+C cancels ctx, which both the analysis and the download are given.
    InterruptWatcher interrupts(ctx);
    // Decides the view together with --json: a terminal gets the bar, redirected output gets
    // lines, and redirected output with --json gets the quiet mode. Standard output plays no part
    // in it.
    const bool tty = platform::stderrIsTerminal();
    ProgressView view(
        tty ? ProgressView::Mode::Bar : (cmd.json ? ProgressView::Mode::Quiet : ProgressView::Mode::Lines),
        [](std::string_view text) { platform::writeStandard(platform::StandardStream::Error, text); }, terminalWidth());
    // Quiet unless asked: the engine's warnings, the bar and the summary.
    util::setLogSink([&view, verbose = cmd.verbose](std::string_view line) {
        // The paths are turned to the system's separator at this point, after isWarning has looked
        // at the line's fixed beginning.
        if (verbose || isWarning(line)) view.logLine(logLineForTerminal(line));
    });
    // The log sink refers to view. This is declared after it and so destroyed before it, on early
    // returns and exceptions too; otherwise a later log line would reach a view that is gone.
    struct SinkReset {
        ~SinkReset() { util::setLogSink({}); }
    } sinkReset;
    // A pin made during the analysis can now be told without tearing the bar.
    note = [&view](std::string_view line) { view.logLine(line); };

    // Taken before the analysis, so the seconds in the report cover the analysis and the download.
    // A steady clock keeps changes of the system time out of it.
    const auto started = std::chrono::steady_clock::now();
    sync::ScanStats scan;
    // Block estimates are asked for with --dry-run alone, since a real run fetches the blocks and
    // has no use for a forecast.
    auto analysis = sync::analyse(
        ctx, engine, root, cmd.series, [&view](int done, int total, std::string_view) { view.analysing(done, total); },
        &scan, cmd.dryRun ? sync::BlockEstimates::Make : sync::BlockEstimates::Skip);
    // Ends the bar before a result or an error is printed.
    view.finish();
    if (!analysis) {
        // Comes before the kinds of error: after Ctrl+C the failure is the cancelled context,
        // whatever its text says.
        if (interrupts.interrupted()) {
            printOut(fmt::format("{}: stopped before anything was downloaded\n", shown(cmd.series)));
            return kExitInterrupted;
        }
        // An older publish is refused with a status of its own, so a script can tell "try again
        // later" from a real failure.
        if (analysis.error().kind() == util::ErrorKind::Stale) {
            printErr(fmt::format("velkar: {}: the server or its CDN served an older publish; nothing changed. Try "
                                 "again later.\n",
                                 shown(cmd.series)));
            return kExitStale;
        }
        if (api::failureKind(analysis.error()) == "not_found") {
            // The server's own 404 page tells a player nothing: the name, and
            // the one it offers that differs only in letter case.
            std::string near;
            // A second request, made for the hint alone; when it fails, near stays empty and the
            // plain message is printed. Asked for "GT3" where the server offers "gt3", the message
            // ends with "did you mean 'gt3'?".
            if (auto names = sync::fetchSeriesList(ctx, engine))
                for (const auto& n : *names)
                    if (sameButCase(n, cmd.series)) near = n;
            if (near.empty())
                printErr(fmt::format("velkar: {} has no series named '{}' (velkar list shows them)\n",
                                     shown(settings->baseURL), shown(cmd.series)));
            else
                printErr(fmt::format("velkar: {} has no series named '{}'; did you mean '{}'?\n",
                                     shown(settings->baseURL), shown(cmd.series), shown(near)));
            // Counts as bad usage: the name was wrong and the folder is untouched.
            return kExitUsage;
        }
        // What is left are failures without a text of their own, such as a server out of reach or
        // a refused signature.
        printErr(fmt::format("velkar: cannot analyse {} at {}: {}\n", shown(cmd.series), shown(settings->baseURL),
                             shown(analysis.error().text())));
        // Refused content is no usage problem: the server sent what its key did not sign.
        return analysis.error().kind() == util::ErrorKind::Untrusted ? kExitFilesFailed : kExitUsage;
    }
    // What the analysis worked with (the manifest, the scan threads' arenas)
    // goes back before the download needs its own.
    platform::returnFreeMemory();
    if (cmd.takeConflicts)
        for (const auto& c : analysis->Conflicts)
            if (c.keptOther) analysis->FilesToUpdate.push_back(c.entry);
    // A reference into analysis, not a copy, so the list must not change from here on.
    const auto& todo = analysis->FilesToUpdate;
    // Files to fetch plus files found in order: 3 to update and 97 skipped give 100 checked.
    const int checked = static_cast<int>(analysis->FilesToUpdate.size() + analysis->FilesSkipped.size());

    // Filled by the onFile callback under mu, and read without it once sync::download has
    // returned.
    std::vector<Failure> failures;
    int fetched = 0;
    std::int64_t fetchedBytes = 0;
    // What came over the network: less than fetchedBytes when partial
    // downloads were resumed or files had been installed meanwhile.
    std::int64_t fromServer = 0;
    bool interrupted = false;
    std::int64_t kept = 0;  // interrupted: bytes of partial downloads the next run continues
    // Removals only when asked, and a large share only when asked for that too.
    std::vector<sync::PlannedRemoval> removals;
    // Says why the analysis holds removals back; empty means that nothing does.
    const std::string& held = analysis->RemovalsHeld;
    // Removing takes --delete and no reason against it. "many" can be overruled with
    // --delete-many; other reasons, such as "empty" or "no_game", can't be overruled from the
    // command line.
    const bool mayRemove = cmd.remove && (held.empty() || (held == "many" && cmd.allowMany));
    if (mayRemove) removals = analysis->Removals;
    // Stays empty when no switch is reported, as in a dry run, and the lists in the report are
    // then empty too.
    sync::SwitchReport switched;
    std::string switchError;
    bool switchInUse = false;  // it failed on a file another program holds open
    if ((!todo.empty() || !removals.empty()) && !cmd.dryRun) {
        // Guards failures and the three counters, since files may be reported from several
        // transfers at once.
        std::mutex mu;
        view.downloadStarted(static_cast<int>(todo.size()), analysis->TotalBytesNeed);
        sync::DownloadOptions options;
        options.onFile = [&](const sync::FileReport& r) {
            // A file counts once it is installed and its content has the manifest's digest. Either
            // one missing makes it a failure.
            const bool ok = r.installed() && !r.digestDiffers;
            {
                std::lock_guard lk(mu);
                if (!ok) {
                    // A file with another digest may come without an error object, so the text is
                    // supplied here, and each flag looks at r.error before using it.
                    failures.push_back({r.entry.RelativePath,
                                        r.error ? r.error->text() : "content differs from the manifest's digest",
                                        r.error && r.error->kind() == util::ErrorKind::FileInUse,
                                        r.error && r.error->isContextEnd()});
                } else {
                    ++fetched;
                    // The full size of the file, while fromServer adds what was transferred for
                    // it. A file of 10 MB resumed at 6 MB can add 10 to one and 4 to the other.
                    fetchedBytes += r.entry.Size;
                    fromServer += r.fetchedBytes;
                }
            }
            // Called after the lock is released, so drawing does not hold up the other reports.
            view.fileDone(r.done, r.total, r.entry.RelativePath, r.entry.Size, r.fetchedBytes, ok);
        };
        options.onTransfer = [&view](const sync::TransferReport& r) {
            // Feeds the bar between two finished files; the totals of the report come from onFile.
            view.transfer(r.entry.RelativePath, r.bytes, r.entry.Size, r.resumedFrom, r.fromLocalCopies);
        };
        // Handed over rather than carried out here, so removals go through the same call as the
        // downloads. What became of them comes back in onSwitch.
        options.removals = removals;
        options.installPartial = cmd.partial;
        // Copied because the report is used after the download has returned.
        options.onSwitch = [&switched](const sync::SwitchReport& r) { switched = r; };
        // The callbacks hold locals of this function by reference. That works because the
        // download's pool is joined before the call returns.
        auto st = sync::download(ctx, engine, root, cmd.series, todo, cmd.parallel, options);
        view.finish();
        // Read after the download, so an interrupt at any time during it is seen.
        interrupted = interrupts.interrupted();
        if (!st) {
            // The series was not switched: nothing of it was installed.
            if (!interrupted) {
                switchError = st.error().text();
                switchInUse = st.error().kind() == util::ErrorKind::FileInUse;
            }
            // Files that onFile counted had arrived but were not put in place. If 5 of 8 came in
            // and the switch then failed, the report has to say 0 downloaded.
            fetched = 0;
            fetchedBytes = fromServer = 0;
        }
        // Measured after the download has ended, when the partial files no longer grow.
        if (interrupted) kept = keptBytes(todo, root);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The escaped name for the terminal; the JSON below takes cmd.series as it is.
    const std::string series = shown(cmd.series);

    // One object for every outcome that got past the analysis: up to date, dry run, interrupted or
    // finished. Earlier failures print no JSON, so a reader has to look at the exit status first.
    if (cmd.json) {
        util::json::object o;
        o["series"] = cmd.series;
        o["root"] = root;
        o["dry_run"] = cmd.dryRun;
        o["analysis"] = sync::toJson(*analysis);
        o["files_read"] = scan.filesRead;
        o["digests_from_cache"] = scan.fromCache;
        // Zero in a dry run and after a failed switch; what would be downloaded is in "analysis".
        o["downloaded"] = fetched;
        o["downloaded_bytes"] = fetchedBytes;
        o["fetched_bytes"] = fromServer;
        util::json::array failed;
        for (const auto& f : failures) {
            util::json::object fo;
            fo["relative_path"] = f.path;
            fo["error"] = f.error;
            failed.push_back(std::move(fo));
        }
        o["failed"] = std::move(failed);
        o["interrupted"] = interrupted;
        // Taken from the switch report, so these lists hold what was done, while "analysis" holds
        // what was planned.
        o["removed"] = util::stringList(switched.removed, util::EmptyList::Array);
        o["kept_aside"] = util::stringList(switched.keptAside, util::EmptyList::Array);
        o["restored"] = util::stringList(switched.restored, util::EmptyList::Array);
        o["originals_kept"] = util::stringList(switched.originals, util::EmptyList::Array);
        // An empty string when the switch went through, was not tried or was interrupted;
        // "interrupted" tells the last case apart.
        o["not_switched"] = switchError;
        o["seconds"] = secs;
        o["kept_bytes"] = kept;
        printOut(util::toJson(o) + "\n");
    } else if (todo.empty() && removals.empty()) {
        // Also the answer of a dry run without work. Removals that were not asked for or are held
        // back don't count as work, so planText still names them below this line.
        std::string out = fmt::format("{}: up to date ({} files checked)\n", series, checked);
        out += planText(*analysis, cmd, series, engine.baseURL());
        printOut(out);
    } else if (cmd.dryRun) {
        std::string out =
            fmt::format("{}: {} of {} files to download ({}): {} missing, {} different\n", series, todo.size(), checked,
                        formatBytes(analysis->TotalBytesNeed), analysis->MissingFiles, analysis->HashMismatches);
        // Changed files that come by blocks: what that is estimated to fetch.
        std::map<std::string_view, std::int64_t> byBlocks;
        // Sums over the files that come by blocks: their full sizes, and what is expected to be
        // fetched for them.
        std::int64_t blockSizes = 0, blockFetch = 0;
        for (const auto& b : analysis->ByBlocks) {
            byBlocks.emplace(b.relativePath, b.fetch);
            blockSizes += b.size;
            blockFetch += b.fetch;
        }
        for (const auto& f : todo) {
            // A file without an entry here is listed with its full size alone.
            auto b = byBlocks.find(f.RelativePath);
            out += b == byBlocks.end() ? fmt::format("  {}  ({})\n", shownPath(f.RelativePath), formatBytes(f.Size))
                                       : fmt::format("  {}  ({}, about {} by blocks)\n", shownPath(f.RelativePath),
                                                     formatBytes(f.Size), formatBytes(b->second));
        }
        // Takes the full sizes of these files out of the total and puts the estimates in: 100 MB
        // needed, of which 40 MB come by blocks for about 5, give 100 - 40 + 5 = 65 MB.
        if (!byBlocks.empty())
            out += fmt::format("{}: about {} to fetch: {} of {} by blocks\n", series,
                               formatBytes(analysis->TotalBytesNeed - blockSizes + blockFetch), formatBytes(blockFetch),
                               formatBytes(blockSizes));
        out += planText(*analysis, cmd, series, engine.baseURL());
        printOut(out);
    } else if (interrupted) {
        // Never the cancelled transfers as failures: they are what is kept.
        std::string out = kept > 0 ? fmt::format("{}: stopped: {} kept, run again to continue\n", series,
                                                 formatBytesShort(kept))
                                   : fmt::format("{}: stopped; run again to continue\n", series);
        // fetched was set back to 0 if the download returned an error, so this speaks of files
        // that really are in place.
        if (fetched > 0)
            out += fmt::format("{}: {} of {} files were installed before ({})\n", series, fetched, todo.size(),
                               formatBytes(fetchedBytes));
        // Files that failed for a reason of their own are still named; those cut short by the
        // interrupt are covered by the line above.
        for (const auto& f : failures)
            if (!f.stopped) out += fmt::format("  {}: {}\n", shownPath(f.path), shown(f.error));
        printOut(out);
    } else {
        // Only removals: there was nothing to download.
        std::string out = todo.empty() ? fmt::format("{}: nothing to download ({} files checked)\n", series, checked)
                                       : fmt::format("{}: downloaded {} of {} files ({}) in {:.1f} s\n", series,
                                                     fetched, todo.size(), formatBytes(fetchedBytes), secs);
        // Fewer bytes than the files hold: a resumed download, or a server that
        // compressed them. Either way this is what the line carried.
        if (fromServer != fetchedBytes)
            out += fmt::format("{}: fetched {} of {} from the server\n", series, formatBytes(fromServer),
                               formatBytes(fetchedBytes));
        // Here every failure is listed, including files stopped by the run's deadline, since no
        // interrupt explains them.
        if (!failures.empty()) {
            out += fmt::format("{}: {} files failed:\n", series, failures.size());
            for (const auto& f : failures) out += fmt::format("  {}: {}\n", shownPath(f.path), shown(f.error));
        }
        for (const auto& [list, what] : {std::pair{&switched.removed, "removed (the series dropped it)"},
                                         std::pair{&switched.keptAside, "kept aside in the backup folder"},
                                         std::pair{&switched.restored, "original restored"},
                                         std::pair{&switched.originals, "original kept before it was replaced"}})
            for (const auto& p : *list) out += fmt::format("  {}: {}\n", shownPath(p), what);
        // Stands beside the list of files: the switch can fail as a whole even though each
        // download went well.
        if (!switchError.empty()) out += fmt::format("{}: {}\n", series, shown(switchError));
        // One hint for both cases, a file that could not be replaced and a switch that met an open
        // file, so it is printed once at most.
        if (switchInUse || std::any_of(failures.begin(), failures.end(), [](const Failure& f) { return f.inUse; }))
            out += fmt::format("{}: files in use by another program were left as they were: close Assetto Corsa "
                               "and synchronise again\n",
                               series);
        // With --delete the lists above already say what was removed, and the plan would repeat
        // it.
        if (!cmd.remove) out += planText(*analysis, cmd, series, engine.baseURL());
        printOut(out);
    }
    // Comes before the failures: a run stopped by the user reports that, even when files had
    // failed before.
    if (interrupted) return kExitInterrupted;
    return failures.empty() && switchError.empty() ? kExitOk : kExitFilesFailed;
}

// Stores the sync server's public key in config.json, as the admin's pin.
int runSetKey(const CommandLine& cmd) {
    // Dereferenced below without a test, because parseCommandLine has let only a key that parses
    // through.
    const auto key = protocol::parseKeyText(cmd.key);
    const Runtime rt = readRuntime();
    shell::ConfigStore store(rt.configPath);
    // Stores the text keyText makes of the key rather than what was typed. It sets the main
    // server's key; servers in sync_servers have their own, which join --key sets.
    if (auto st = store.update([&](shell::Config& c) { c.SyncServerKey = protocol::keyText(*key); }); !st) {
        printErr("velkar: cannot store the key in " + shown(rt.configPath) + ": " + shown(st.error().text()) + "\n");
        return kExitFilesFailed;
    }
    // Prints the fingerprint so that the user can compare it with the one the admin gave out.
    printOut(fmt::format("sync_server_key stored in {}: fingerprint {}\n", shown(rt.configPath),
                         protocol::keyFingerprint(*key)));
    return kExitOk;
}

// The folder is known to be non-empty and without ';' here, since the parser refuses anything
// else.
int runUserPath(const CommandLine& cmd) {
    auto st = cmd.add ? platform::addToUserPath(cmd.folder) : platform::removeFromUserPath(cmd.folder);
    if (!st) {
        printErr("velkar: " + shown(st.error().text()) + "\n");
        return kExitFilesFailed;
    }
    return kExitOk;
}

bool isLoopbackURL(std::string_view url) {
    std::string_view rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    // Tested before the cut at ':', which would leave just "[" of a bracketed address.
    if (rest.starts_with("[::1]")) return true;
    rest = rest.substr(0, rest.find(':'));
    return rest == "localhost" || rest.starts_with("127.");
}

// Points this player's Velkar at a community's sync server, with its key
// when given. A key stored for another server does not follow to this one.
// With a server joined already, another one is followed besides it.
int runJoin(const CommandLine& cmd) {
    // The parser has checked the address but kept it as typed; this is the form that is compared
    // and stored from here on.
    const auto url = protocol::layout::joinableServerURL(cmd.server);
    const Runtime rt = readRuntime();
    shell::ConfigStore store(rt.configPath);
    bool keyDropped = false, added = false;
    std::string before;
    std::size_t count = 0;
    // Three cases: the server is in sync_servers already, another main server has been joined, or
    // this one becomes or stays the main server. All reading and changing happens inside update(),
    // and the variables outside carry the result to the messages.
    auto st = store.update([&](shell::Config& c) {
        // The main server in comparable form. An empty setting stands for the built-in server, and
        // an address that can't be used is kept as it was written.
        before = syncBaseURL(c.SyncServerUrl.empty() ? std::string(build::kSyncBaseURL) : c.SyncServerUrl)
                     .value_or(c.SyncServerUrl);
        // The main server and the others; the case that adds an entry counts it as well.
        count = 1 + c.SyncServers.size();
        // Followed already: at most its key changes, and without --key the stored one stays.
        // Joining twice therefore adds no second entry.
        if (auto* other = c.followed(*url)) {
            if (!cmd.key.empty()) other->key = protocol::keyText(*protocol::parseKeyText(cmd.key));
            added = true;
            return;
        }
        // Another server is the main one, so this one goes beside it and the main server's address
        // and key are untouched. With a main server and one other, count goes from 2 to 3.
        if (!c.SyncServerUrl.empty() && before != *url) {
            c.SyncServers.push_back({.url = *url,
                                     .key = cmd.key.empty() ? std::string()
                                                            : protocol::keyText(*protocol::parseKeyText(cmd.key)),
                                     .autoSyncSeries = {}});
            added = true;
            ++count;
            return;
        }
        // Reached when no server had been joined or when this is the main server already.
        c.SyncServerUrl = *url;
        if (!cmd.key.empty()) {
            c.SyncServerKey = protocol::keyText(*protocol::parseKeyText(cmd.key));
        } else if (before != *url && !c.SyncServerKey.empty()) {
            // Another joined server would have been handled above, so the old key was in use with
            // the built-in server. Left in place, it would be demanded of a server it does not
            // belong to.
            c.SyncServerKey.clear();
            keyDropped = true;
        }
    });
    if (!st) {
        printErr("velkar: cannot store the server in " + shown(rt.configPath) + ": " + shown(st.error().text()) + "\n");
        return kExitFilesFailed;
    }
    std::string out =
        added ? fmt::format("Velkar now follows {} too (sync_servers in {}); {} servers in all\n", shown(*url),
                            shown(rt.configPath), count)
              : fmt::format("Velkar now follows {} (sync_server_url in {})\n", shown(*url), shown(rt.configPath));
    if (!cmd.key.empty())
        out += fmt::format("its key is stored: fingerprint {}\n",
                           protocol::fingerprintForEyes(*protocol::parseKeyText(cmd.key)));
    if (keyDropped) out += fmt::format("the key stored for {} was removed: it belongs to that server\n", shown(before));
    printOut(out);
    // Collected and printed to standard error after the outcome, so standard output holds just
    // what was done.
    std::string notes;
    // The server is stored all the same; this is a warning, not a refusal. Loopback addresses are
    // left out because their traffic stays on this machine.
    if (url->starts_with("http://") && !isLoopbackURL(*url))
        notes +=
            "velkar: warning: a plain http:// server can be impersonated on the way; ask your community "
            "for its https:// address or its key (--key)\n";
    // The variable takes precedence over config.json, so without this note the join would seem to
    // have had no effect.
    if (rt.syncURLFrom == "VELKAR_SYNC_URL" && rt.syncBaseURL.value_or("") != *url)
        notes += fmt::format("velkar: note: VELKAR_SYNC_URL ({}) is set and wins while it is\n", shown(rt.syncURLText));
    notes += "velkar: a Velkar that is running already takes the new server at its next start\n";
    printErr(notes);
    return kExitOk;
}

// Stops following a server. When that is the main one, the next one
// followed takes its place (with its key and auto-sync choice); without
// one, the built-in server is used again. Pins stay in the trust file.
int runLeave(const CommandLine& cmd) {
    // The server may be named by its community, and serverNamed then asks the servers followed
    // before anything is changed.
    const Runtime rt = readRuntime();
    auto url = serverNamed(rt, cmd.server);
    if (!url) return usageError("leave: " + url.error().text());
    shell::ConfigStore store(rt.configPath);
    // Set inside update() and looked at afterwards, to tell "left" from "was not followed".
    bool left = false;
    std::string nowMain;
    auto st = store.update([&](shell::Config& c) {
        if (auto* other = c.followed(*url)) {
            // Compares the addresses of the entries, so exactly the one that followed() found is
            // taken out.
            std::erase_if(c.SyncServers, [&](const shell::FollowedServer& f) { return &f == other; });
            left = true;
        } else if (!c.SyncServerUrl.empty() && syncBaseURL(c.SyncServerUrl).value_or("") == *url) {
            // The key and the series choice belong to the server and go with it. Were they kept,
            // the next main server would be measured by a foreign key.
            left = true;
            c.SyncServerKey.clear();
            c.SyncServerUrl.clear();
            // The choice named this server's series.
            c.AutoSyncSeries.reset();
            if (!c.SyncServers.empty()) {
                // Moved out before the erase, which would destroy the entry or overwrite it with
                // the one after it.
                shell::FollowedServer next = std::move(c.SyncServers.front());
                c.SyncServers.erase(c.SyncServers.begin());
                c.SyncServerUrl = next.url;
                c.SyncServerKey = next.key;
                // An empty list leaves the choice unset, as the reset above made it, rather than
                // storing a choice of no series.
                if (!next.autoSyncSeries.empty()) c.AutoSyncSeries = next.autoSyncSeries;
            }
        }
        // Worked out after the change, so the message names the server that is the main one from
        // now on.
        nowMain = c.SyncServerUrl.empty() ? std::string(build::kSyncBaseURL) : c.SyncServerUrl;
    });
    if (!st) {
        printErr("velkar: cannot store the change in " + shown(rt.configPath) + ": " + shown(st.error().text()) + "\n");
        return kExitFilesFailed;
    }
    // Neither case in update() applied, so the servers, keys and choices are as they were.
    if (!left) return usageError("leave: Velkar does not follow " + *url + " (see velkar servers)");
    printOut(fmt::format("Velkar no longer follows {}; its main server is {}\n", shown(*url), shown(nowMain)));
    printErr("velkar: files installed from it stay in the game's folder; a Velkar that is running already takes "
             "the change at its next start\n");
    return kExitOk;
}

// The servers followed, each with its community's name as its profile says.
int runServers(const CommandLine& cmd) {
    // Asks each server in turn for its profile. The command also succeeds when servers don't
    // answer, as the addresses alone are worth printing.
    const Runtime rt = readRuntime();
    const auto config = std::make_shared<const shell::ConfigStore>(rt.configPath);
    // Shared by all servers, so the whole listing takes about 30 seconds at most, however many
    // there are.
    auto ctx = util::Context::background().withTimeout(std::chrono::seconds(30));
    InterruptWatcher interrupts(ctx);
    util::json::array list;
    std::string out;
    bool first = true;
    for (const auto& url : followedServers(rt)) {
        auto s = syncEngineSettings(rt, url, config);
        s.trust.onPinned = [](const std::string&, const std::string&) {};
        const sync::Engine engine(std::move(s), sync::EngineClients::standard());
        auto profile = sync::refreshCommunityProfile(ctx, engine);
        // A failed request and a missing profile both give an empty name: the text leaves it out,
        // the JSON holds "".
        const std::string name = profile && *profile ? (*profile)->name : std::string();
        // Text and JSON are built side by side, and cmd.json picks one at the end. The JSON takes
        // the raw name, the text an escaped one.
        list.push_back(util::sortedObject({{"main", util::json::value(first)},
                                           {"name", util::json::value(name)},
                                           {"server", util::json::value(url)}}));
        out += fmt::format("{}{}{}\n", shown(url), name.empty() ? "" : "  " + shown(name), first ? "  (main)" : "");
        first = false;
    }
    // Nothing is printed before this point, so an interrupt leaves no partial list behind.
    if (interrupts.interrupted()) return kExitInterrupted;
    printOut(cmd.json ? util::toJson(list) + "\n" : out);
    return kExitOk;
}

// velkar update [--check] [--version V] [--channel C]
int runUpdate(const CommandLine& cmd) {
    // Goes from looking to installing in steps, each of which may end the command: find a release,
    // stop for --check, download, stop where the package manager installs, check that the game is
    // not running, verify, run the installer.
    const Runtime rt = readRuntime();
    auto source = updateSourceOf(rt);
    if (!source) return usageError(source.error().text());
    auto settings = engineSettings(cmd);
    if (!settings) return usageError(settings.error().text());
    const sync::Engine engine(*settings, sync::EngineClients::standard());
    const shell::Config cfg = shell::ConfigStore(rt.configPath).load();
    // --channel wins for this run; without it the channel of the stored settings is used.
    update::UpdateRequest request{.channel = cmd.channel.empty() ? updateSettingsOf(cfg).channel : cmd.channel,
                                  .version = cmd.version};
    // One deadline for the search and the download together.
    auto ctx = util::Context::background().withTimeout(update::kDownloadDeadline);
    InterruptWatcher interrupts(ctx);
    // The community's mirror first, as the desktop application asks it (of
    // a server the player joined or named).
    if (!rt.syncURLFrom.empty() || !cmd.server.empty()) {
        // The mirror lookup may use at most 30 seconds of that. Its result is ignored: without a
        // mirror the feeds of source are asked as they stand.
        auto checkCtx = ctx.withTimeout(std::chrono::seconds(30));
        (void)sync::refreshCommunityProfile(checkCtx, engine);
        if (std::string mirror = communityMirrorFeed(engine); !mirror.empty())
            source->feeds.insert(source->feeds.begin(), mirror);
    }
    std::string note;
    auto found = update::findRelease(ctx, engine, *source, request, &note);
    // Two levels: an error means that the search failed or the release was refused, an empty value
    // that there is nothing to install.
    if (!found) {
        if (interrupts.interrupted()) return kExitInterrupted;
        printErr("velkar: update refused or not found: " + shown(found.error().text()) + "\n");
        // A refused release gets the status of a failure, while one that can't be found or reached
        // gets the status kUsage gives an unreachable server.
        return found.error().kind() == util::ErrorKind::Untrusted ? kExitFilesFailed : kExitUsage;
    }
    if (!*found) {
        // The note explains why something that was seen is not offered; it goes to standard error
        // and the command still succeeds.
        if (!note.empty()) printErr("velkar: not installed: " + shown(note) + "\n");
        printOut(fmt::format("Velkar {} is up to date ({})\n", source->currentVersion, request.channel));
        return kExitOk;
    }
    // A reference into found, which has to live until the last message.
    const auto& r = (*found)->statement;
    printOut(fmt::format("Velkar {} is available ({}, {}, {} bytes{}{})\n", r.version, r.channel, shown(r.file),
                         r.size, r.notes.empty() ? "" : ", notes: ", shown(r.notes)));
    // The line above is the whole answer to --check; nothing has been downloaded.
    if (cmd.check) return kExitOk;
    auto path = update::downloadRelease(ctx, engine, **found, rt.updatesPath);
    if (!path) {
        if (interrupts.interrupted()) return kExitInterrupted;
        printErr("velkar: update refused: " + shown(path.error().text()) + "\n");
        return kExitFilesFailed;
    }
    printOut(fmt::format("downloaded and verified: {}\n", shown(*path)));
    // Just the windows-x64 build runs the installer itself. Elsewhere the verified file's path is
    // printed and the command ends as a success.
    if (platform::buildPlatformName() != "windows-x64") {
        printOut(fmt::format("install it with your package manager, e.g.: sudo apt install {}\n", shown(*path)));
        return kExitOk;
    }
    // Looked at after the download, which can take long enough for a game to be started meanwhile.
    if (platform::anyProcessNamed(platform::gameProgramNames())) {
        printErr("velkar: the game runs: not installed now; run velkar update again once it has ended\n");
        return kExitFilesFailed;
    }
    // The file is checked against the statement again right before it is run, since it has been
    // lying on disk after the download.
    if (auto st = update::verifyReleaseFile(*path, r); !st) {
        printErr("velkar: update refused: " + shown(st.error().text()) + "\n");
        return kExitFilesFailed;
    }
    printOut("installing (a running Velkar is ended and started again) ...\n");
    // Waits for the installer to end, as its exit status decides what is reported.
    const auto ran = platform::runCommand(*path, {"/S"});
    // An empty result means that the installer could not be started, so the exit status is read
    // only when there is one.
    if (!ran || ran->exitStatus != 0) {
        printErr(fmt::format("velkar: the installer failed ({}); the installed Velkar stays as it was\n",
                             ran ? "status " + std::to_string(ran->exitStatus) : std::string("not started")));
        return kExitFilesFailed;
    }
    printOut(fmt::format("Velkar {} is installed\n", r.version));
    return kExitOk;
}

}  // namespace

// Counts the program's own name, so 2 means at least one argument. parseCommandLine gets its list
// without that name.
bool isCommandLine(const std::vector<std::string>& args) { return args.size() >= 2; }

// Turns arguments, without the program's name, into a checked command or an error text for
// usageError. Each verb with syntax of its own returns from its block; sync and list share the
// loop at the end.
util::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
    // A default CommandLine is a request for help, which is why the help cases return cmd
    // untouched or a fresh CommandLine{}.
    CommandLine cmd;
    if (args.empty()) return util::fail("no command given");
    const std::string& verb = args[0];
    if (verb == "help" || verb == "--help" || verb == "-h") return cmd;
    if (verb == "--version") {
        if (args.size() > 1) return util::fail("--version takes no arguments");
        cmd.kind = CommandLine::Kind::Version;
        return cmd;
    }
    if (verb == "set-key") {
        // One key, no options: an installer passes what the admin gave it.
        if (args.size() != 2) return util::fail("set-key takes one public key");
        if (auto k = protocol::parseKeyText(args[1]); !k) return util::fail("set-key: " + k.error().text());
        cmd.kind = CommandLine::Kind::SetKey;
        // Stored as typed: the run functions parse it again, and this check is what allows them to
        // dereference the result.
        cmd.key = args[1];
        return cmd;
    }
    if (verb == "check-key") {
        if (args.size() != 2) return util::fail("check-key takes one public key");
        if (auto k = protocol::parseKeyText(args[1]); !k) return util::fail("check-key: " + k.error().text());
        cmd.kind = CommandLine::Kind::CheckKey;
        cmd.key = args[1];
        return cmd;
    }
    if (verb == "check-server") {
        // What the installer asks before it installs anything (/SERVER=).
        if (args.size() != 2) return util::fail("check-server takes one sync server address");
        // A successful result is dropped here; runCommandLine computes the address again to print
        // it.
        if (auto url = protocol::layout::joinableServerURL(args[1]); !url)
            return util::fail("check-server: " + url.error().text());
        cmd.kind = CommandLine::Kind::CheckServer;
        cmd.server = args[1];
        return cmd;
    }
    if (verb == "user-path") {
        if (args.size() != 3 || (args[1] != "add" && args[1] != "remove"))
            return util::fail("user-path takes add or remove and a folder");
        // ';' separates the entries of PATH on Windows, so a folder holding one would turn into
        // two entries.
        if (args[2].empty() || args[2].find(';') != std::string::npos)
            return util::fail("user-path: the folder is empty or holds a ';'");
        cmd.kind = CommandLine::Kind::UserPath;
        cmd.add = args[1] == "add";
        cmd.folder = args[2];
        return cmd;
    }
    if (verb == "join") {
        cmd.kind = CommandLine::Kind::Join;
        std::vector<std::string> positional;
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            // A fresh value drops what has been collected so far, so help is given whatever came
            // before it.
            if (a == "--help" || a == "-h") return CommandLine{};
            if (a == "--key" || a.starts_with("--key=")) {
                // "--key" has 5 characters, so a longer argument has its value after the '='.
                // "--key=" yields an empty value and is refused instead of taking the next
                // argument. The other form moves i on, so the value is not read again as an
                // address.
                std::string v = a.size() > 5 ? a.substr(6) : (i + 1 < args.size() ? args[++i] : std::string());
                if (v.empty()) return util::fail("--key needs a value");
                if (auto k = protocol::parseKeyText(v); !k) return util::fail("--key: " + k.error().text());
                cmd.key = v;
            } else if (a.starts_with("-")) {
                return util::fail("unknown option " + a + " for join");
            } else {
                positional.push_back(a);
            }
        }
        // Counted after the loop, so --key may stand before or after the address.
        if (positional.size() != 1) return util::fail("join takes one sync server address");
        if (auto url = protocol::layout::joinableServerURL(positional[0]); !url)
            return util::fail("join: " + url.error().text());
        cmd.server = positional[0];
        return cmd;
    }
    if (verb == "leave") {
        if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) return CommandLine{};
        // A leading '-' is refused, so a mistyped option is not looked up as a community's name.
        if (args.size() != 2 || args[1].empty() || args[1].starts_with("-"))
            return util::fail("leave takes one sync server address or community name");
        cmd.kind = CommandLine::Kind::Leave;
        cmd.server = args[1];
        return cmd;
    }
    if (verb == "servers") {
        cmd.kind = CommandLine::Kind::Servers;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--help" || args[i] == "-h") return CommandLine{};
            if (args[i] != "--json") return util::fail("servers takes only --json, got \"" + args[i] + "\"");
            cmd.json = true;
        }
        return cmd;
    }
    if (verb == "update") {
        cmd.kind = CommandLine::Kind::Update;
        for (std::size_t i = 1; i < args.size(); ++i) {
            std::string a = args[i];
            std::optional<std::string> inlineValue;
            // Splits "--channel=beta" into "--channel" and "beta". a is a copy, so cutting it
            // leaves args alone.
            if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
                inlineValue = a.substr(eq + 1);
                a.resize(eq);
            }
            // Takes the part after '=' or else the next argument, moving i past it. An empty value
            // is an error in both forms.
            auto value = [&]() -> util::Result<std::string> {
                std::string v = inlineValue ? *inlineValue : (i + 1 < args.size() ? args[++i] : std::string());
                if (v.empty()) return util::fail(a + " needs a value");
                return v;
            };
            if (a == "--help" || a == "-h") return CommandLine{};
            if (a == "--check") {
                // "--check=no" would otherwise switch the check on.
                if (inlineValue) return util::fail("--check takes no value");
                cmd.check = true;
            } else if (a == "--version") {
                auto v = value();
                if (!v) return std::unexpected(v.error());
                // Checked here so that a malformed version is a usage error and not a search that
                // finds nothing.
                if (!protocol::isReleaseVersion(*v)) return util::fail("--version: \"" + *v + "\" is no version");
                cmd.version = *v;
            } else if (a == "--channel") {
                auto v = value();
                if (!v) return std::unexpected(v.error());
                if (*v != "stable" && *v != "beta") return util::fail("--channel is stable or beta");
                cmd.channel = *v;
            } else if (a == "--server") {
                auto v = value();
                if (!v) return std::unexpected(v.error());
                cmd.server = *v;
            } else if (a.starts_with("-")) {
                return util::fail("unknown option " + a + " for update");
            } else {
                // "velkar update 1.2" ends here rather than installing the newest release in place
                // of the one meant.
                return util::fail("update takes no argument, got \"" + a + "\" (a version goes after --version)");
            }
        }
        return cmd;
    }
    // The verbs handled above have returned, so anything but these two is unknown.
    if (verb == "sync")
        cmd.kind = CommandLine::Kind::Sync;
    else if (verb == "list")
        cmd.kind = CommandLine::Kind::List;
    else if (verb.starts_with("-"))
        return util::fail("unknown option " + verb);
    else
        return util::fail("unknown command \"" + verb + "\"");

    // Kept until after the loop, as --root may come before or after the series.
    bool haveRoot = false;
    std::vector<std::string> positional;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string a = args[i];
        std::optional<std::string> inlineValue;
        if (a.starts_with("--")) {
            if (auto eq = a.find('='); eq != std::string::npos) {
                inlineValue = a.substr(eq + 1);
                a.resize(eq);
            }
        }
        // Unlike the one for update this lets an empty value through, and the options that take
        // one test for it themselves.
        auto value = [&]() -> util::Result<std::string> {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) return util::fail(a + " needs a value");
            return args[++i];
        };
        // Refuses "--json=1". The result goes into ok, which is tested once at the end of the loop
        // body, so a new switch needs no test of its own.
        auto flag = [&](bool& out) -> util::Status {
            if (inlineValue) return util::fail(a + " takes no value");
            out = true;
            return {};
        };
        // Options of sync given to list fail this test and end up as unknown options for list.
        const bool isSync = cmd.kind == CommandLine::Kind::Sync;
        util::Status ok;
        if (a == "--server") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            if (v->empty()) return util::fail("--server needs a value");
            cmd.server = *v;
        } else if (a == "--json") {
            ok = flag(cmd.json);
        } else if (isSync && a == "--key") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            if (v->empty()) return util::fail("--key needs a value");
            cmd.key = *v;
        } else if (isSync && a == "--root") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            if (v->empty()) return util::fail("--root needs a value");
            cmd.root = *v;
            haveRoot = true;
        } else if (isSync && a == "--parallel") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            int n = 0;
            // The whole value has to be a number: "8x" stops before the 'x' and is refused, as are
            // "", "0" and a value too large for an int.
            auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
            if (ec != std::errc() || end != v->data() + v->size() || n < 1 || n > sync::kMaxParallelTransfers)
                return util::fail(fmt::format("--parallel needs a whole number from 1 to {}, not \"{}\"",
                                              sync::kMaxParallelTransfers, *v));
            cmd.parallel = n;
        } else if (isSync && a == "--dry-run") {
            ok = flag(cmd.dryRun);
        } else if (isSync && a == "--delete") {
            ok = flag(cmd.remove);
        } else if (isSync && a == "--delete-many") {
            ok = flag(cmd.allowMany);
        } else if (isSync && a == "--partial") {
            ok = flag(cmd.partial);
        } else if (isSync && a == "--take-conflicts") {
            ok = flag(cmd.takeConflicts);
        } else if (isSync && (a == "-v" || a == "--verbose")) {
            ok = flag(cmd.verbose);
        } else if (a == "--help" || a == "-h") {
            // Asked for with the rest of a command line: the rest waits.
            return CommandLine{};
        } else if (a == "--") {
            // Whatever follows "--" is positional, which is the way to name a series that begins
            // with '-'. The inner loop uses up the remaining arguments, so the outer one ends too.
            for (++i; i < args.size(); ++i) positional.push_back(args[i]);
        } else if (a.starts_with("-") && a.size() > 1) {
            return util::fail("unknown option " + a + " for " + verb);
        } else {
            positional.push_back(a);
        }
        if (!ok) return std::unexpected(ok.error());
    }
    // For list the checks below don't apply: it needs neither a series nor a folder.
    if (cmd.kind == CommandLine::Kind::List) {
        if (!positional.empty()) return util::fail("list takes no series, got \"" + positional[0] + "\"");
        return cmd;
    }
    // The rules that span several arguments come after the loop, so the order of the options makes
    // no difference.
    if (positional.empty()) return util::fail("sync needs the name of a series");
    if (positional.size() > 1) return util::fail("sync takes one series, got \"" + positional[1] + "\" as well");
    if (positional[0].empty()) return util::fail("the series name is empty");
    // Series names come from the server's JSON list, so they are UTF-8; the
    // trust file keeps per series what it last accepted under that name,
    // and JSON cannot hold other bytes unchanged.
    if (!util::isValidUtf8(positional[0])) return util::fail("the series name is not UTF-8 text");
    if (!haveRoot) return util::fail("sync needs --root DIR, the installation folder");
    // Refused rather than ignored: on its own the option would suggest that something gets
    // removed.
    if (cmd.allowMany && !cmd.remove) return util::fail("--delete-many goes with --delete");
    cmd.series = positional[0];
    return cmd;
}

// Takes the full argument list, program name included, and returns the exit status.
int runCommandLine(const std::vector<std::string>& commandLine) {
    // Before any thread starts, so every one inherits it (InterruptWatcher).
    platform::holdQuitRequests();
    // Skips the program's name; an empty list stays empty and becomes the error "no command
    // given".
    const std::vector<std::string> args(commandLine.begin() + (commandLine.empty() ? 0 : 1), commandLine.end());
    auto cmd = parseCommandLine(args);
    if (!cmd) return usageError(cmd.error().text());
    // A file-system call that throws (a path the system refuses, a folder
    // that went away) ends the command with its message, never with an abort.
    try {
        // Every case returns, so the return after the try block is reached just for a kind that is
        // not listed here.
        switch (cmd->kind) {
            case CommandLine::Kind::Help: printOut(std::string(kUsage)); return kExitOk;
            case CommandLine::Kind::Version: printOut(fmt::format("velkar {}\n", build::kVersion)); return kExitOk;
            case CommandLine::Kind::List: return runList(*cmd);
            case CommandLine::Kind::Sync: return runSync(*cmd);
            case CommandLine::Kind::SetKey: return runSetKey(*cmd);
            case CommandLine::Kind::CheckKey:
                // The parser has refused keys that don't parse, so there is a value to
                // dereference.
                printOut(fmt::format("fingerprint {}\n", protocol::keyFingerprint(*protocol::parseKeyText(cmd->key))));
                return kExitOk;
            case CommandLine::Kind::UserPath: return runUserPath(*cmd);
            case CommandLine::Kind::Join: return runJoin(*cmd);
            case CommandLine::Kind::Leave: return runLeave(*cmd);
            case CommandLine::Kind::Servers: return runServers(*cmd);
            case CommandLine::Kind::CheckServer:
                // Prints the address in the form join would store, which may differ from what was
                // typed.
                printOut(*protocol::layout::joinableServerURL(cmd->server) + "\n");
                return kExitOk;
            case CommandLine::Kind::Update: return runUpdate(*cmd);
        }
    } catch (const std::exception& e) {
        // Work may have been done in part by then, so the status is that of a failure, not of bad
        // usage.
        printErr("velkar: " + shown(describeFailure(e)) + "\n");
        return kExitFilesFailed;
    }
    return kExitUsage;
}

}  // namespace velkar::app
