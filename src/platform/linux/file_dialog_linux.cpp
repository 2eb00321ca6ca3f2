// The file-open dialog on Linux: the desktop portal's file chooser when the
// session bus offers one, else zenity, else kdialog; nothing = cancelled.
#include "platform/file_dialog.hpp"

#include <poll.h>
#include <cerrno>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/linux/wakeup.hpp"
#include "platform/process.hpp"

#ifdef VELKAR_HAVE_SDBUS
#include <sdbus-c++/sdbus-c++.h>
#endif

namespace velkar::platform {
namespace {

// "*.[eE][xX][eE]": GTK's patterns match letter case exactly.
std::string caseInsensitiveGlob(const std::string& ext) {
    // The extension comes without its dot. Only ASCII letters become a bracket pair in the usual
    // locale; digits and other characters are copied, so "mp3" gives "*.[mM][pP]3".
    std::string g = "*.";
    for (char c : ext) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            g += '[';
            g += static_cast<char>(std::tolower(u));
            g += static_cast<char>(std::toupper(u));
            g += ']';
        } else {
            g += c;
        }
    }
    return g;
}

// The dialog programs print the chosen path followed by a line end, which is not part of the name.
std::string stripLineFeed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string pickWithZenity(const FileDialogOptions& o, const util::Context& ctx) {
    std::vector<std::string> args{"--file-selection", "--title=" + o.title,
                                  "--file-filter=" + o.filterName + " | " + caseInsensitiveGlob(o.extension)};
    // The trailing slash makes zenity open the folder itself instead of preselecting an entry of
    // that name in its parent.
    if (!o.startDir.empty()) args.push_back("--filename=" + o.startDir + "/");
    auto r = runCommand("zenity", args, ctx);
    // A cancelled dialog exits with a non-zero status, so cancelling and failing to run both give
    // an empty path.
    if (!r || r->exitStatus != 0) return {};
    return stripLineFeed(std::move(r->output));
}

std::string pickWithKdialog(const FileDialogOptions& o, const util::Context& ctx) {
    std::string ext = o.extension, upper = o.extension;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The filter lists the extension as given and in upper case, then the label after a bar: "exe"
    // gives "*.exe *.EXE|" and the filter name.
    std::vector<std::string> args{"--title", o.title, "--getopenfilename", o.startDir.empty() ? "." : o.startDir,
                                  "*." + ext + " *." + upper + "|" + o.filterName};
    auto r = runCommand("kdialog", args, ctx);
    if (!r || r->exitStatus != 0) return {};
    return stripLineFeed(std::move(r->output));
}

#ifdef VELKAR_HAVE_SDBUS

// Returns -1 for a character that is no hex digit, which the URI decoder uses to tell a real
// escape from a plain percent sign.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "file:///a/My%20Games/x.exe" -> "/a/My Games/x.exe"; "" for other schemes.
std::string pathFromFileUri(const std::string& uri) {
    constexpr std::string_view prefix = "file://";
    if (!uri.starts_with(prefix)) return {};
    std::string rest = uri.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string::npos) return {};
    rest = rest.substr(slash);  // drops an authority such as "localhost"
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // A percent sign counts as an escape only with two hex digits behind it; otherwise it is
        // copied as it stands. For "%20" the sum is 2 * 16 + 0 = 32, a space, and i skips both
        // digits.
        if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
            i += 2;
        } else {
            out += rest[i];
        }
    }
    return out;
}

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";

// A portal that is not running yet but that the bus can start on demand counts as present, since
// the first call to it will start it.
bool portalOnBus(sdbus::IConnection& conn) {
    auto bus = sdbus::createProxy(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool has = false;
    bus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(kPortal))
        .storeResultsTo(has);
    if (has) return true;
    std::vector<std::string> names;
    bus->callMethod("ListActivatableNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
    for (const auto& n : names)
        if (n == kPortal) return true;
    return false;
}

// nullopt: no portal to ask (try the next way); a value: the portal's answer
// ("" when cancelled).
std::optional<std::string> pickWithPortal(const FileDialogOptions& o, const util::Context& ctx) {
    std::unique_ptr<sdbus::IConnection> conn;
    try {
        // Always the session bus: the default bus of a root process is the system bus.
        conn = sdbus::createSessionBusConnection();
        if (!portalOnBus(*conn)) return std::nullopt;
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }

    // The portal names its request object after the caller's bus name and this token, so the path
    // can be worked out before the call. Sender ":1.42" with pid 700 and the first request gives
    // ".../request/1_42/velkar700_1". The counter keeps several dialogs of one process apart.
    static std::atomic<unsigned> counter{0};
    const std::string token = "velkar" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    std::string sender = conn->getUniqueName();
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (auto& c : sender)
        if (c == '.') c = '_';
    std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

    // Both handlers write to these two by reference, so they are declared outside the try block
    // that holds the subscriptions and outlive them.
    bool done = false;
    std::string chosen;
    auto onResponse = [&](sdbus::Message& msg) {
        // Starts as a non-success value; only code 0 with at least one URI sets a path. A reply
        // that can't be parsed still sets done, so the wait ends with an empty result.
        std::uint32_t code = 2;
        std::map<std::string, sdbus::Variant> results;
        try {
            msg >> code >> results;
            if (code == 0) {
                auto it = results.find("uris");
                if (it != results.end()) {
                    auto uris = it->second.get<std::vector<std::string>>();
                    if (!uris.empty()) chosen = pathFromFileUri(uris.front());
                }
            }
        } catch (const sdbus::Error&) {
            chosen.clear();
        }
        done = true;
    };
    auto matchFor = [](const std::string& path) {
        return "type='signal',interface='org.freedesktop.portal.Request',member='Response',path='" + path + "'";
    };

    try {
        // Subscribed before the call so a quick answer is never missed.
        auto responseSlot = conn->addMatch(matchFor(handle), onResponse);
        // If the portal goes away, nobody will ever answer.
        auto ownerSlot =
            conn->addMatch(std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                       "member='NameOwnerChanged',arg0='") +
                               kPortal + "'",
                           [&](sdbus::Message& msg) {
                               std::string name, oldOwner, newOwner;
                               msg >> name >> oldOwner >> newOwner;
                               // An empty new owner means the name left the bus. A portal that is
                               // just being started also raises this signal, but with an owner,
                               // and must not end the wait.
                               if (newOwner.empty()) done = true;
                           });

        using Pattern = sdbus::Struct<std::uint32_t, std::string>;
        using Filter = sdbus::Struct<std::string, std::vector<Pattern>>;
        std::map<std::string, sdbus::Variant> options;
        options["handle_token"] = sdbus::Variant(token);
        // One filter holding one pattern; the 0 marks the pattern as a glob rather than a MIME
        // type.
        options["filters"] = sdbus::Variant(std::vector<Filter>{
            Filter{o.filterName, std::vector<Pattern>{Pattern{0u, caseInsensitiveGlob(o.extension)}}}});
        if (!o.startDir.empty()) {
            // The portal takes the folder as a byte array ending in a zero byte, not as a string,
            // because paths need not be valid UTF-8.
            std::vector<std::uint8_t> folder(o.startDir.begin(), o.startDir.end());
            folder.push_back(0);
            options["current_folder"] = sdbus::Variant(folder);
        }

        auto portal = sdbus::createProxy(*conn, kPortal, "/org/freedesktop/portal/desktop");
        sdbus::ObjectPath reply;
        try {
            portal->callMethod("OpenFile")
                .onInterface("org.freedesktop.portal.FileChooser")
                .withArguments(std::string(), o.title, options)
                .storeResultsTo(reply);
        } catch (const sdbus::Error&) {
            // No dialog has been opened at this point, so the caller may still try the other
            // programs.
            return std::nullopt;  // no usable file chooser behind the portal
        }
        // Declared outside the if so that the extra subscription lasts through the wait loop.
        sdbus::Slot lateSlot;
        if (reply != handle) lateSlot = conn->addMatch(matchFor(reply), onResponse);  // older portals

        // The dialog stays open as long as the user wants; the bus closing
        // or a cancel of ctx ends the wait early, and a cancel closes the
        // request, which closes the dialog.
        auto wake = std::make_shared<Wakeup>();
        auto cancelled = ctx.onCancel([wake] { wake->ring(); });
        while (!done) {
            // Handles everything already queued before sleeping: messages read from the socket
            // earlier would not make poll return. The handlers run inside this call on the same
            // thread, so done needs no lock.
            while (!done && conn->processPendingRequest()) {
            }
            if (done) break;
            // Asked anew each round, since the events the bus waits for change with its state, for
            // example while output is pending.
            auto pd = conn->getEventLoopPollData();
            pollfd pfd[2] = {{pd.fd, pd.events, 0}, {wake->fd, POLLIN, 0}};
            // Waits at most one second, then the loop gives the bus another turn even without an
            // event.
            int rc = ::poll(pfd, 2, 1000);
            if (rc < 0 && errno != EINTR) break;
            if (rc > 0 && (pfd[1].revents & POLLIN)) {
                try {
                    auto request = sdbus::createProxy(*conn, kPortal, reply);
                    request->callMethod("Close").onInterface("org.freedesktop.portal.Request");
                } catch (const sdbus::Error&) {
                    // Gone already: nothing left to close.
                }
                // An empty value, not nullopt: a cancelled request must not bring up the next kind
                // of dialog.
                return std::string();
            }
            // While input is still readable the loop goes on, so an answer that arrived just
            // before the hang-up is handled first.
            if (rc > 0 && (pfd[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(pfd[0].revents & POLLIN)) break;
        }
    } catch (const sdbus::Error&) {
        // A bus error in this block counts as a cancelled dialog, because the portal's window may
        // already have been shown.
        return std::string();
    }
    return chosen;
}

#endif

}  // namespace

bool fileDialogAvailable() {
    if (findProgram("zenity") || findProgram("kdialog")) return true;
#ifdef VELKAR_HAVE_SDBUS
    try {
        auto conn = sdbus::createSessionBusConnection();
        return portalOnBus(*conn);
    } catch (const sdbus::Error&) {
        return false;
    }
#else
    return false;
#endif
}

// Only a nullopt from the portal leads on to the other programs; its empty answer is returned at
// once. With no dialog program found the result is empty too, so callers can't tell that from a
// cancel.
std::string openFileDialog(const FileDialogOptions& o, const util::Context& ctx) {
#ifdef VELKAR_HAVE_SDBUS
    if (auto picked = pickWithPortal(o, ctx)) return *picked;
#endif
    if (findProgram("zenity")) return pickWithZenity(o, ctx);
    if (findProgram("kdialog")) return pickWithKdialog(o, ctx);
    return {};
}

}  // namespace velkar::platform
