// velkar-publish SOURCE OUT: turns a folder of series into the static tree a
// sync server serves.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "protocol/layout.hpp"
#include "protocol/statement.hpp"
#include "publisher.hpp"
#include "release.hpp"
#include "signing.hpp"

namespace {

// The defaults named here (30d, 1d, one thread per core) are not set in main: an option that is
// not given leaves its PublishOptions field alone. A changed default or a new option therefore
// needs its text changed here as well, since nothing ties the two together.
constexpr const char* kUsage = R"(Usage: velkar-publish [options] SOURCE OUT
       velkar-publish keygen KEYFILE
       velkar-publish invite URL [--key KEY]
       velkar-publish release --key KEYFILE --version V --platform P
                      [--channel stable|beta] [--notes URL] FILE FEED

Publishes every series folder below SOURCE as a static tree in OUT that any
web server or CDN can serve to Velkar:
  OUT/list_projects                    the series names (JSON)
  OUT/file_list/<series>.json          each series' files: relative_path, size,
                                       mtime, hash (SHA-256), with .gz and .br
  OUT/download_file/<series>/<path>    the files (hard links, else copies)
  OUT/by_hash/<sha256>                 the same files by their digest, kept
                                       through a grace period after a change
  OUT/community.json                   the community's name, web site, support
                                       contact and server-manager origins

SOURCE holds one folder per series (names starting with '.' are passed over);
everything below a series folder is published. A symbolic link is published
as the file or folder it points to while that lies inside its series folder
(for a series folder that is a link: inside SOURCE); a link that leads
anywhere else is refused unless --allow-outside-links is given.
Running it again is incremental: files whose size, modification time and
inode did not change keep their digest without being read. Players see a
publish all at once: the three entries of OUT lead through OUT/current to
one complete generation folder (OUT/generations/<n>), which a publish writes
in full before it switches OUT/current over in one step; removed files and
series leave with the generation before.

Signing: keygen makes a key pair, the private key in KEYFILE (mode 0600; keep
it off the server) and the public key in KEYFILE.pub, and prints the public
key for players and their installers. With --sign, every series gets a signed
statement (OUT/file_list/<series>.json.sig) that binds its name, its
manifest's SHA-256, a generation that grows with every publish, the time and
the key; Velkar refuses the series' content once it knows the key and the
statement does not check out. Once OUT is signed, a publish without --sign
is refused unless --unsigned says so.

A path that two series list with different content is refused (players who
sync both would get whichever synced last) unless --allow-path-conflicts is
given. After every publish a change list says per series which files were
added, changed and removed, the generation players get and the key.

invite prints what to send players: the installer's command line with
/SERVER= and /SYNCKEY=, the `velkar join` line for Linux, and the key's
fingerprint to compare by eye. KEY is the public key (130 hex digits), its
KEYFILE.pub, or the private KEYFILE itself.

release signs one installer (or .deb) of Velkar with the release key (a key
pair of keygen, kept apart from any sync server's key) and puts it into the
release feed's folder FEED: FEED/files/FILE, its statement (version,
platform, channel, size, SHA-256, release notes address) in
FEED/versions/V/P.release and, unless that channel names a newer version,
FEED/<channel>/P.release. Serve FEED at the address Velkar is built with
(VELKAR_RELEASE_FEED_URL); a community may copy it to its sync server and
name the folder in its profile (release_mirror). P is windows-x64 or
linux-x64.

Options:
      --sign KEYFILE       sign each series with this private key
      --rotate-from OLDKEY move players from OLDKEY to the --sign key: publishes
                           a statement, signed by OLDKEY, naming the new key
  -j, --jobs N             hashing threads (default: one per core)
  -q, --quiet              no progress and no summary, only warnings and errors
      --no-block-index     write no block indexes (OUT/block_index): players
                           then fetch every changed file whole
      --allow-outside-links
                           publish what symbolic links point to outside their
                           series folder (or SOURCE) instead of refusing them
      --valid-for DURATION how long a signed publish stands unless published
                           again (default 30d; a run renews it once less than
                           half is left): players refuse an older one as stale
      --grace DURATION     how long a file stays at its digest's address
                           (OUT/by_hash/<sha256>) after the last publish that
                           named it, for players and caches still reading an
                           older manifest (default 1d; e.g. 90m, 12h, 7d)
      --unsigned           publish without --sign over a signed tree (drops
                           every signature; players who pinned the key refuse it)
      --allow-path-conflicts
                           publish paths two series list with different content
      --copy               copy files (reflinks where the file system can)
                           instead of hard-linking them to the source, so an
                           edit in place reaches players only with a publish
      --community FILE     publish this community profile (JSON: name, website,
                           support, origins); without it the last one stays
      --no-community       publish no community profile
  -n, --dry-run            check, hash and list what would change; write nothing
      --changes FILE       also write the change list to FILE as JSON
  -h, --help               this text
      --version            the version

Exit status: 0 when published, 1 when the source or OUT has a problem (every
problem is listed; OUT is left as it was), 2 for a wrong command line.
)";

// "<n>" seconds, or "<n>s", "<n>m", "<n>h", "<n>d"; nullopt otherwise.
std::optional<std::int64_t> parseDuration(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::int64_t unit = 1;
    std::string digits = text;
    // A known last letter sets the factor and is cut off; a bare number falls to default and
    // counts as seconds. So "90m" becomes 90 times 60, which is 5400, and "3600" stays 3600.
    switch (text.back()) {
        case 's': unit = 1; digits.pop_back(); break;
        case 'm': unit = 60; digits.pop_back(); break;
        case 'h': unit = 3600; digits.pop_back(); break;
        case 'd': unit = 86400; digits.pop_back(); break;
        default: break;
    }
    // Checked after the cut, so a lone "m" is refused as empty, and signs, spaces and fractions
    // fail the digit test. Nine digits at most keep stoll from throwing and the product within 64
    // bits: 999999999d is about 8.6e13 seconds.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(digits) * unit;
}

double mib(std::int64_t b) { return static_cast<double>(b) / 1048576.0; }

// Redraws one line on stderr from counters the publishing thread moves on meanwhile. Each is
// loaded separately, so the figures of one line may be a moment apart; they are for display only
// and decide nothing.
void showProgress(const velkar::publish::PublishProgress& p, bool final) {
    using Phase = velkar::publish::PublishProgress::Phase;
    std::string line;
    int phase = p.phase.load();
    if (phase == Phase::Scanning) {
        line = "scanning the source ...";
    } else {
        std::int64_t start = p.hashStartNs.load(), end = p.hashEndNs.load();
        // An end of 0 is taken as hashing still going on, and the time now stands in for it. The
        // publisher's start stamp must therefore be steady_clock nanoseconds too, or the
        // difference means nothing.
        if (end == 0)
            end = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
        // While start is still 0, secs stays 0.0, so the rate below prints as 0.0 instead of
        // dividing by zero.
        double secs = start ? static_cast<double>(end - start) / 1e9 : 0.0;
        std::int64_t bytes = p.hashed.bytes.load();
        // The rate is an average since the start, not the current speed: 300 MiB after 2 s shows
        // 150.0 MiB/s. Once hashing has an end time, the time spent writing the tree no longer
        // pulls it down.
        line = fmt::format("hashed {}/{} files, {:.1f}/{:.1f} MiB, {:.1f} MiB/s{}", p.hashed.files.load(),
                           p.filesToHash.load(), mib(bytes), mib(p.bytesToHash.load()),
                           secs > 0 ? mib(bytes) / secs : 0.0, phase == Phase::Writing ? ", writing the tree" : "");
    }
    // Goes back to the first column and clears the rest of the line, so a shorter text leaves no
    // remains of a longer one. Only the final call ends the line, which keeps the last figures on
    // the screen and puts later messages below them.
    std::fprintf(stderr, "\r\033[K%s%s", line.c_str(), final ? "\n" : "");
    std::fflush(stderr);
}

// The public key an invitation names: its text, a .pub file, or the private
// key file (its public half).
velkar::util::Result<velkar::platform::P256PublicKey> inviteKey(const std::string& arg) {
    namespace protocol = velkar::protocol;
    // Tried as key text before anything is read from disk, so an argument that parses as a key is
    // never looked up as a file name.
    if (auto k = protocol::parseKeyText(arg)) return k;
    auto text = velkar::platform::readWholeFile(arg);
    if (!text) return velkar::util::fail(arg + ": neither a public key nor a readable key file (" + text.error().text() + ")");
    if (auto k = protocol::parseKeyText(*text)) return k;
    // The marker only picks the loader, which gets the path and not the text read above. Just the
    // public half is returned, so the invitation cannot carry the private one.
    if (text->find("PRIVATE KEY") != std::string::npos) {
        auto key = velkar::publish::SigningKey::load(arg);
        if (!key) return std::unexpected(key.error());
        return key->publicKey();
    }
    return velkar::util::fail(arg + ": holds no key (keygen writes KEYFILE and KEYFILE.pub)");
}

// velkar-publish invite URL [--key KEY]
int invite(int argc, char** argv) {
    // Errors, notes and warnings go to stderr and the invitation alone to stdout, so it can be
    // redirected into a file. A bad argument or address returns 2, a key that cannot be had
    // returns 1, and both before any of the invitation is printed.
    std::string url, keyArg;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--key" || a.starts_with("--key=")) {
            // A size over 5 can only be the "--key=" form, whose value starts at index 6: --key=ab
            // gives "ab". The bare option consumes the next argument; "--key=" and a last "--key"
            // both give an empty string and fail below.
            keyArg = a.size() > 5 ? a.substr(6) : (i + 1 < argc ? argv[++i] : "");
            if (keyArg.empty()) {
                std::fprintf(stderr, "velkar-publish: --key needs the public key or its file\n");
                return 2;
            }
        } else if (a.starts_with("-") || !url.empty()) {
            std::fprintf(stderr, "velkar-publish: invite takes the sync server's address and --key\n%s", kUsage);
            return 2;
        } else {
            url = a;
        }
    }
    auto checked = velkar::protocol::layout::joinableServerURL(url);
    if (!checked) {
        std::fprintf(stderr, "velkar-publish: invite needs the sync server's address as players reach it: %s\n",
                     checked.error().text().c_str());
        return 2;
    }
    // From here on the checked form is used in place of what was typed, in both command lines and
    // in the http test below.
    url = *checked;
    std::optional<velkar::platform::P256PublicKey> key;
    if (!keyArg.empty()) {
        auto k = inviteKey(keyArg);
        if (!k) {
            std::fprintf(stderr, "velkar-publish: --key %s\n", k.error().text().c_str());
            return 1;
        }
        key = *k;
    }
    // Without a key this stays empty, and the /SYNCKEY= and --key parts are left out altogether,
    // not printed with an empty value.
    const std::string keyText = key ? velkar::protocol::keyText(*key) : std::string();
    std::string out = "Velkar keeps your Assetto Corsa in step with our series. To join:\n\n";
    out += "Windows: download the Velkar installer and run it from a command prompt in its folder:\n";
    out += fmt::format("  velkar-setup-{}.exe /SERVER={}{}\n", VELKAR_VERSION, url,
                       key ? " /SYNCKEY=" + keyText : std::string());
    out += "  (add /S to install silently; an installed Velkar is updated and keeps its settings)\n\n";
    out += "Linux (Velkar installed):\n";
    out += fmt::format("  velkar join {}{}\n", url, key ? " --key " + keyText : std::string());
    if (key) {
        out += "\nOur key's fingerprint; Velkar shows it under Settings, Signed series. Compare it by eye:\n";
        out += "  " + velkar::protocol::fingerprintForEyes(*key) + "\n";
    } else {
        std::fputs("velkar-publish: note: without --key players check no signature; publish with --sign and give "
                   "invite --key KEYFILE.pub\n",
                   stderr);
    }
    if (url.starts_with("http://"))
        std::fputs("velkar-publish: warning: players reach a plain http:// server unprotected; serve it over https\n",
                   stderr);
    std::fputs(out.c_str(), stdout);
    return 0;
}

// velkar-publish release --key KEYFILE --version V --platform P [--channel C] [--notes URL] FILE FEED
int release(int argc, char** argv) {
    // Collects the command line into ReleaseOptions and checks only what can be told from the text
    // itself, returning 2 for that; a failure in publishRelease returns 1.
    velkar::publish::ReleaseOptions opt;
    std::vector<std::string> positional;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Maps the option to the field its value goes into, null for all else. The name has to
        // match whole, so --key=FILE is refused here as unknown although invite takes it. An
        // option given twice keeps its last value.
        std::string* target = a == "--key"       ? &opt.keyFile
                              : a == "--version" ? &opt.version
                              : a == "--platform" ? &opt.platform
                              : a == "--channel"  ? &opt.channel
                              : a == "--notes"    ? &opt.notes
                                                  : nullptr;
        if (target) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "velkar-publish: %s needs a value\n", a.c_str());
                return 2;
            }
            *target = argv[++i];
        } else if (a.starts_with("-")) {
            std::fprintf(stderr, "velkar-publish: unknown option %s for release\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            positional.push_back(a);
        }
    }
    // The channel and the notes may be left out: the channel then keeps whatever ReleaseOptions
    // starts with, and empty notes pass the https check below.
    if (positional.size() != 2 || opt.keyFile.empty() || opt.version.empty() || opt.platform.empty()) {
        std::fprintf(stderr, "velkar-publish: release needs --key, --version, --platform, the file and the feed\n%s",
                     kUsage);
        return 2;
    }
    if (opt.platform != "windows-x64" && opt.platform != "linux-x64") {
        std::fprintf(stderr, "velkar-publish: --platform is windows-x64 or linux-x64\n");
        return 2;
    }
    if (!opt.notes.empty() && !opt.notes.starts_with("https://")) {
        std::fprintf(stderr, "velkar-publish: --notes needs an https:// address\n");
        return 2;
    }
    opt.file = positional[0];
    opt.feed = positional[1];
    opt.published = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    auto r = velkar::publish::publishRelease(opt);
    if (!r) {
        std::fprintf(stderr, "velkar-publish: %s\n", r.error().text().c_str());
        return 1;
    }
    std::printf("released Velkar %s for %s on %s: %s, %llu bytes, SHA-256 %s, key %s\n", r->version.c_str(),
                r->platform.c_str(), r->channel.c_str(), r->file.c_str(), static_cast<unsigned long long>(r->size),
                r->sha256.c_str(), velkar::protocol::keyId(r->key).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    velkar::publish::PublishOptions opt;
    bool quiet = false;
    std::string changesFile;
    std::vector<std::string> args;
    // A command word counts only as the very first argument. A source folder of that name can be
    // given as ./invite, or after a bare --, as in "velkar-publish -- invite OUT".
    if (argc >= 2 && std::strcmp(argv[1], "invite") == 0) return invite(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "release") == 0) return release(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "keygen") == 0) {
        // A dash in front is refused so that an option such as --help does not become the name of
        // a key file.
        if (argc != 3 || argv[2][0] == '-') {
            std::fprintf(stderr, "velkar-publish: keygen needs the file for the private key\n%s", kUsage);
            return 2;
        }
        auto pub = velkar::publish::generateKey(argv[2]);
        if (!pub) {
            std::fprintf(stderr, "velkar-publish: %s\n", pub.error().text().c_str());
            return 1;
        }
        // The private key is never printed: only its public half and fingerprint.
        std::printf("private key: %s (keep it secret, off the sync server)\npublic key:  %s.pub\n%s\nfingerprint: %s\n",
                    argv[2], argv[2], velkar::protocol::keyText(*pub).c_str(),
                    velkar::protocol::fingerprintForEyes(*pub).c_str());
        return 0;
    }
    // Arguments are taken from left to right: --help and --version end the run on the spot, but a
    // mistake before them is reported first. Options with a value keep the last one given.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("velkar-publish %s\n", VELKAR_VERSION);
            return 0;
        }
        if (a == "-q" || a == "--quiet") {
            quiet = true;
        } else if (a == "--sign" || a == "--rotate-from" || a.starts_with("--sign=") ||
                   a.starts_with("--rotate-from=")) {
            const bool sign = a.starts_with("--sign");
            const std::size_t eq = a.find('=');
            // Takes both spellings. The cut is at the first =, so --sign=a=b gives "a=b"; the bare
            // form consumes the next argument with ++i, so the loop does not read it again as an
            // option or folder. With none left, v is empty and refused below.
            std::string v = eq != std::string::npos ? a.substr(eq + 1) : (i + 1 < argc ? argv[++i] : "");
            if (v.empty()) {
                std::fprintf(stderr, "velkar-publish: %s needs a key file\n", sign ? "--sign" : "--rotate-from");
                return 2;
            }
            (sign ? opt.signKey : opt.rotateFrom) = v;
        } else if (a == "--grace" || a.starts_with("--grace=") || a == "--valid-for" ||
                   a.starts_with("--valid-for=")) {
            const bool grace = a.starts_with("--grace");
            const std::size_t eq = a.find('=');
            std::string v = eq != std::string::npos ? a.substr(eq + 1) : (i + 1 < argc ? argv[++i] : "");
            auto d = parseDuration(v);
            // A missing value fails in parseDuration. The floor of 3600 seconds holds for
            // --valid-for only: 59m is 3540 and refused, while --grace accepts even 0.
            if (!d || (!grace && *d < 3600)) {
                std::fprintf(stderr, "velkar-publish: %s needs a duration such as %s\n",
                             grace ? "--grace" : "--valid-for",
                             grace ? "3600, 90m, 12h or 7d" : "12h, 7d or 30d (at least an hour)");
                return 2;
            }
            (grace ? opt.graceSeconds : opt.validSeconds) = *d;
        } else if (a == "--community" || a == "--changes" || a.starts_with("--community=") ||
                   a.starts_with("--changes=")) {
            const bool community = a.starts_with("--community");
            const std::size_t eq = a.find('=');
            std::string v = eq != std::string::npos ? a.substr(eq + 1) : (i + 1 < argc ? argv[++i] : "");
            if (v.empty()) {
                std::fprintf(stderr, "velkar-publish: %s needs a file\n", community ? "--community" : "--changes");
                return 2;
            }
            (community ? opt.communityFile : changesFile) = v;
        } else if (a == "--no-community") {
            opt.dropCommunity = true;
        } else if (a == "--unsigned") {
            opt.allowUnsigned = true;
        } else if (a == "--allow-path-conflicts") {
            opt.allowPathConflicts = true;
        } else if (a == "--copy") {
            opt.copyFiles = true;
        } else if (a == "-n" || a == "--dry-run") {
            opt.dryRun = true;
        } else if (a == "--no-block-index") {
            opt.blockIndexes = false;
        } else if (a == "--allow-outside-links") {
            opt.allowOutsideLinks = true;
        } else if (a == "-j" || a == "--jobs" || a.starts_with("--jobs=")) {
            // The prefix --jobs= is 7 characters long. The short option needs a separate value: -j
            // 8 works, -j8 ends up as an unknown option.
            std::string v = a.starts_with("--jobs=") ? a.substr(7) : (i + 1 < argc ? argv[++i] : "");
            char* end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            // The test of *end rejects trailing characters such as in 8x, and a number too large
            // for long is clamped by strtol and fails the upper limit. The range also makes the
            // cast to unsigned below lossless.
            if (v.empty() || *end || n < 1 || n > 1024) {
                std::fprintf(stderr, "velkar-publish: --jobs needs a number from 1 to 1024\n");
                return 2;
            }
            opt.jobs = static_cast<unsigned>(n);
        } else if (a == "--") {
            // All that follows is a folder name, even with a leading dash. The inner loop moves i
            // to the end, so the outer one stops too.
            for (++i; i < argc; ++i) args.emplace_back(argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "velkar-publish: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            args.push_back(a);
        }
    }
    // Combinations are checked only after the loop, so the order of the options makes no
    // difference. These checks all return 2 before anything is published.
    if (!opt.rotateFrom.empty() && opt.signKey.empty()) {
        std::fprintf(stderr, "velkar-publish: --rotate-from needs --sign with the new key\n");
        return 2;
    }
    if (opt.allowUnsigned && !opt.signKey.empty()) {
        std::fprintf(stderr, "velkar-publish: --unsigned and --sign exclude each other\n");
        return 2;
    }
    if (!opt.communityFile.empty() && opt.dropCommunity) {
        std::fprintf(stderr, "velkar-publish: --community and --no-community exclude each other\n");
        return 2;
    }
    if (args.size() != 2) {
        std::fprintf(stderr, "velkar-publish: expected SOURCE and OUT\n%s", kUsage);
        return 2;
    }
    opt.source = args[0];
    opt.out = args[1];

    velkar::publish::PublishProgress progress;
    // The progress line needs a terminal: its control characters would clutter a log file. Without
    // it publish runs on the main thread and no second one is started here.
    const bool live = !quiet && ::isatty(STDERR_FILENO);
    const auto start = std::chrono::steady_clock::now();
    // Two layers: the optional is empty until publish has returned, and the Result in it holds the
    // summary or the error. The worker can thus fill it later, from its own thread.
    std::optional<velkar::util::Result<velkar::publish::PublishSummary>> result;
    if (!live) {
        result = velkar::publish::publish(opt, progress);
    } else {
        std::atomic<bool> finished{false};
        // The lambda uses locals of main by reference. The jthread is joined at the end of this
        // block, so the worker is gone before result is read below.
        std::jthread worker([&] {
            result = velkar::publish::publish(opt, progress);
            // Set last: the loop may stop as soon as it sees the flag, so result has to be
            // complete by then.
            finished = true;
        });
        // Redraws about five times a second; the end may therefore be noticed some 200 ms late,
        // which the measured time includes.
        while (!finished.load()) {
            showProgress(progress, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    // Drawn for a failed publish too, so that the message below starts on a line of its own.
    if (live) showProgress(progress, true);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (!*result) {
        std::fprintf(stderr, "velkar-publish: %s\n", result->error().text().c_str());
        return 1;
    }
    const auto& s = **result;
    using velkar::publish::counted;
    // Warnings are printed under --quiet as well, and ahead of the change list, so a failure to
    // write that does not hide them.
    for (const auto& w : s.warnings) std::fprintf(stderr, "velkar-publish: warning: %s\n", w.c_str());
    // Written for a dry run and under --quiet too, from the same summary the text below uses.
    if (!changesFile.empty())
        if (auto st = velkar::platform::replaceFile(changesFile, velkar::publish::changesJson(s), {}); !st) {
            std::fprintf(stderr, "velkar-publish: --changes %s: %s\n", changesFile.c_str(), st.error().text().c_str());
            return 1;
        }
    if (!quiet) {
        std::printf("%s %s, %s (%.1f MiB) %s %s in %.2f s\n", s.dryRun ? "checked" : "published",
                    counted(s.series, "series").c_str(), counted(s.files, "file").c_str(), mib(s.bytes),
                    s.dryRun ? "for" : "to", opt.out.c_str(), secs);
        // Files not hashed count as unchanged, so 100 files with 4 hashed show 96. For a dry run
        // the counts of linked, copied and removed files are left out.
        if (s.dryRun)
            std::printf("hashed %s (%.1f MiB), %lld unchanged\n", counted(s.hashedFiles, "file").c_str(),
                        mib(s.hashedBytes), static_cast<long long>(s.files - s.hashedFiles));
        else
            std::printf("hashed %s (%.1f MiB), %lld unchanged; %lld linked, %lld copied, %lld removed; %s written\n",
                        counted(s.hashedFiles, "file").c_str(), mib(s.hashedBytes),
                        static_cast<long long>(s.files - s.hashedFiles), static_cast<long long>(s.linked),
                        static_cast<long long>(s.copied), static_cast<long long>(s.removedFiles),
                        counted(s.manifestsWritten, "manifest").c_str());
        // Left out when there are no indexes. The share is the index size against the bytes of all
        // files, 2 MiB for 1000 MiB giving 0.200 %, and a tree of 0 bytes skips the division.
        if (!s.dryRun && s.indexesWritten + s.indexesKept > 0)
            std::printf("block indexes: %lld made, %lld kept (%.2f MiB, %.3f %% of the files)\n",
                        static_cast<long long>(s.indexesWritten), static_cast<long long>(s.indexesKept),
                        mib(s.indexBytes), s.bytes > 0 ? 100.0 * static_cast<double>(s.indexBytes) / s.bytes : 0.0);
        if (!opt.signKey.empty() && !s.dryRun)
            std::printf("signed: %s made anew%s\n", counted(s.statementsSigned, "statement").c_str(),
                        opt.rotateFrom.empty() ? "" : ", key rotation published");
        if (s.contentRemoved > 0)
            std::printf("by digest: %lld files past their grace period removed\n",
                        static_cast<long long>(s.contentRemoved));
        for (const auto& r : s.removedSeries) std::printf("removed series %s\n", r.c_str());
        if (s.unchanged) std::printf("nothing changed: players see the tree as it was\n");
        std::fputs(velkar::publish::changesText(s).c_str(), stdout);
    }
    return 0;
}
