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

#include "publisher.hpp"
#include "signing.hpp"
#include "protocol/statement.hpp"

namespace {

constexpr const char* kUsage = R"(Usage: velkar-publish [options] SOURCE OUT
       velkar-publish keygen KEYFILE

Publishes every series folder below SOURCE as a static tree in OUT that any
web server or CDN can serve to Velkar:
  OUT/list_projects                    the series names (JSON)
  OUT/file_list/<series>.json          each series' files: relative_path, size,
                                       mtime, hash (SHA-256), with .gz and .br
  OUT/download_file/<series>/<path>    the files (hard links, else copies)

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
statement does not check out.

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
  -h, --help               this text
      --version            the version

Exit status: 0 when published, 1 when the source or OUT has a problem (every
problem is listed; OUT is left as it was), 2 for a wrong command line.
)";

double mib(std::int64_t b) { return static_cast<double>(b) / 1048576.0; }

void showProgress(const velkar::publish::PublishProgress& p, bool final) {
    using Phase = velkar::publish::PublishProgress::Phase;
    std::string line;
    int phase = p.phase.load();
    if (phase == Phase::Scanning) {
        line = "scanning the source ...";
    } else {
        std::int64_t start = p.hashStartNs.load(), end = p.hashEndNs.load();
        if (end == 0)
            end = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
        double secs = start ? static_cast<double>(end - start) / 1e9 : 0.0;
        std::int64_t bytes = p.hashed.bytes.load();
        line = fmt::format("hashed {}/{} files, {:.1f}/{:.1f} MiB, {:.1f} MiB/s{}", p.hashed.files.load(),
                           p.filesToHash.load(), mib(bytes), mib(p.bytesToHash.load()),
                           secs > 0 ? mib(bytes) / secs : 0.0, phase == Phase::Writing ? ", writing the tree" : "");
    }
    std::fprintf(stderr, "\r\033[K%s%s", line.c_str(), final ? "\n" : "");
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    velkar::publish::PublishOptions opt;
    bool quiet = false;
    std::vector<std::string> args;
    if (argc >= 2 && std::strcmp(argv[1], "keygen") == 0) {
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
                    velkar::protocol::keyFingerprint(*pub).c_str());
        return 0;
    }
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
            std::string v = eq != std::string::npos ? a.substr(eq + 1) : (i + 1 < argc ? argv[++i] : "");
            if (v.empty()) {
                std::fprintf(stderr, "velkar-publish: %s needs a key file\n", sign ? "--sign" : "--rotate-from");
                return 2;
            }
            (sign ? opt.signKey : opt.rotateFrom) = v;
        } else if (a == "--no-block-index") {
            opt.blockIndexes = false;
        } else if (a == "--allow-outside-links") {
            opt.allowOutsideLinks = true;
        } else if (a == "-j" || a == "--jobs" || a.starts_with("--jobs=")) {
            std::string v = a.starts_with("--jobs=") ? a.substr(7) : (i + 1 < argc ? argv[++i] : "");
            char* end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || n < 1 || n > 1024) {
                std::fprintf(stderr, "velkar-publish: --jobs needs a number from 1 to 1024\n");
                return 2;
            }
            opt.jobs = static_cast<unsigned>(n);
        } else if (a == "--") {
            for (++i; i < argc; ++i) args.emplace_back(argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "velkar-publish: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            args.push_back(a);
        }
    }
    if (!opt.rotateFrom.empty() && opt.signKey.empty()) {
        std::fprintf(stderr, "velkar-publish: --rotate-from needs --sign with the new key\n");
        return 2;
    }
    if (args.size() != 2) {
        std::fprintf(stderr, "velkar-publish: expected SOURCE and OUT\n%s", kUsage);
        return 2;
    }
    opt.source = args[0];
    opt.out = args[1];

    velkar::publish::PublishProgress progress;
    const bool live = !quiet && ::isatty(STDERR_FILENO);
    const auto start = std::chrono::steady_clock::now();
    std::optional<velkar::util::Result<velkar::publish::PublishSummary>> result;
    if (!live) {
        result = velkar::publish::publish(opt, progress);
    } else {
        std::atomic<bool> finished{false};
        std::jthread worker([&] {
            result = velkar::publish::publish(opt, progress);
            finished = true;
        });
        while (!finished.load()) {
            showProgress(progress, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    if (live) showProgress(progress, true);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (!*result) {
        std::fprintf(stderr, "velkar-publish: %s\n", result->error().text().c_str());
        return 1;
    }
    const auto& s = **result;
    for (const auto& w : s.warnings) std::fprintf(stderr, "velkar-publish: warning: %s\n", w.c_str());
    if (!quiet) {
        std::printf("published %d series, %lld files (%.1f MiB) to %s in %.2f s\n", s.series,
                    static_cast<long long>(s.files), mib(s.bytes), opt.out.c_str(), secs);
        std::printf(
            "hashed %lld files (%.1f MiB), %lld unchanged; %lld linked, %lld copied, %lld removed; "
            "%d manifests written\n",
            static_cast<long long>(s.hashedFiles), mib(s.hashedBytes), static_cast<long long>(s.files - s.hashedFiles),
            static_cast<long long>(s.linked), static_cast<long long>(s.copied), static_cast<long long>(s.removedFiles),
            s.manifestsWritten);
        if (s.indexesWritten + s.indexesKept > 0)
            std::printf("block indexes: %lld made, %lld kept (%.2f MiB, %.3f %% of the files)\n",
                        static_cast<long long>(s.indexesWritten), static_cast<long long>(s.indexesKept),
                        mib(s.indexBytes), s.bytes > 0 ? 100.0 * static_cast<double>(s.indexBytes) / s.bytes : 0.0);
        if (!opt.signKey.empty())
            std::printf("signed: %d statements made anew%s\n", s.statementsSigned,
                        opt.rotateFrom.empty() ? "" : ", key rotation published");
        for (const auto& r : s.removedSeries) std::printf("removed series %s\n", r.c_str());
        if (s.unchanged) std::printf("nothing changed: players see the tree as it was\n");
    }
    return 0;
}
