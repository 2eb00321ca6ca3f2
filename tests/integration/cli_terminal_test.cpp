// `velkar sync` in a terminal (a pseudo-terminal, as a player's shell gives
// it): the bar moves by bytes while one large file streams and names it;
// Ctrl+C stops the run saying what was kept, and the next run continues the
// kept part and takes the file that had arrived whole without fetching it
// again.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "support/sync_fixture.hpp"
#include "support/test_bytes.hpp"
#include "support/velkar_process.hpp"

using namespace velkar;
using namespace velkar::test;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSize = 8 << 20;
constexpr std::size_t kChunk = 64 << 10;

// Sends body[from, to) in chunks as a slow line would (a chunk every few
// milliseconds); false once the client has gone.
bool trickle(const FaultServer::Conn& c, const std::string& body, std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; at += kChunk) {
        const std::string_view part = std::string_view(body).substr(at, std::min(kChunk, to - at));
        if (::send(c.fd, part.data(), part.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(part.size())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The offset of "Range: bytes=N-" in a request; -1 without one.
long long rangeStart(const std::string& request) {
    std::smatch m;
    static const std::regex range("\r\nRange: bytes=([0-9]+)-", std::regex::icase);
    return std::regex_search(request, m, range) ? std::stoll(m[1]) : -1;
}

}  // namespace

TEST(CliTerminal, TheBarMovesInsideALargeFileAndCtrlCKeepsWhatArrivedForTheNextRun) {
    const std::string body = noise(kSize, 7);
    const std::string manifest =
        typedManifest({{"tracks/big/big.kn5", body, 1700000000}, {"tracks/big/data/surfaces.ini", "[S]", 1700000000}});
    // The first run gets half of the file, then the line goes quiet; a run
    // that asks for the rest gets it.
    std::promise<void> sentHalf;
    std::future<void> halfSent = sentHalf.get_future();
    std::atomic<long long> askedFrom{-1};
    std::atomic<int> smallAsked{0};
    FaultServer server([&](const std::string& path, const std::string& request, const FaultServer::Conn& c) {
        if (path == "/file_list/Big.json") return c.write(FaultServer::response(200, "OK", manifest));
        if (path.ends_with("/surfaces.ini")) {
            ++smallAsked;
            return c.write(FaultServer::response(200, "OK", "[S]"));
        }
        if (!path.ends_with("/big.kn5")) return c.write(FaultServer::response(404, "Not Found", ""));
        const long long from = rangeStart(request);
        if (from > 0) {
            askedFrom = from;
            c.write("HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Length: " +
                    std::to_string(kSize - static_cast<std::size_t>(from)) + "\r\nContent-Range: bytes " +
                    std::to_string(from) + "-" + std::to_string(kSize - 1) + "/" + std::to_string(kSize) +
                    "\r\nConnection: close\r\n\r\n");
            trickle(c, body, static_cast<std::size_t>(from), kSize);
            return;
        }
        c.write("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
        if (trickle(c, body, 0, kSize / 2)) sentHalf.set_value();
        c.hang();
    });
    Sandbox sandbox;
    TempDir root;
    const std::vector<std::string> args = {"sync", "Big", "--root", root.path(), "--server", server.baseURL()};
    const std::string part = root / "tracks/big/big.kn5.part";

    {
        VelkarProcess p(sandbox, {.args = args, .terminal = true});
        // Bytes of the large file move on the bar while it streams (the
        // small one is done), and the line below names it.
        ASSERT_TRUE(p.waitForTerminal(" / 8.0 MiB  1/2 files")) << p.terminalText();
        const std::regex moving(R"(Downloading \[#*\.*\] +[0-9]+%  [0-9.]+ (KiB|MiB) / 8\.0 MiB  1/2 files[^\n]*\r?\n)"
                                R"(  tracks/big/big\.kn5)");
        std::string shown = p.terminalText();
        for (std::size_t seen = 0; !std::regex_search(shown, moving); shown = p.terminalText()) {
            seen = shown.size();
            ASSERT_TRUE(p.waitForTerminal("\n", seen)) << shown;
        }

        // Ctrl+C once half the file has gone out.
        ASSERT_EQ(halfSent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        p.typeOnTerminal("\x03");
        EXPECT_EQ(p.wait(std::chrono::seconds(60)), 130) << p.terminalText();
        const std::string out = p.output();
        EXPECT_TRUE(std::regex_search(out, std::regex(R"(^Big: stopped: [0-9.]+ MiB kept, run again to continue\n$)")))
            << out;
        for (const std::string& text : {out, p.terminalText()}) {
            EXPECT_EQ(text.find("context canceled"), std::string::npos) << text;
            EXPECT_EQ(text.find("analyse:"), std::string::npos) << text;  // quiet without -v
        }
    }
    const auto kept = static_cast<long long>(fs::file_size(part));
    EXPECT_GT(kept, 0);
    EXPECT_LE(kept, static_cast<long long>(kSize / 2));

    VelkarProcess again(sandbox, {.args = args, .terminal = true});
    EXPECT_TRUE(again.waitForTerminal(" of 8 MiB already here)")) << again.terminalText();
    EXPECT_TRUE(std::regex_search(again.terminalText(),
                                  std::regex(R"(\n  tracks/big/big\.kn5  \(resuming: [0-9.]+ of 8 MiB already here\))")))
        << again.terminalText();
    ASSERT_EQ(again.wait(std::chrono::seconds(60)), 0) << again.terminalText();
    EXPECT_EQ(askedFrom.load(), kept);
    EXPECT_EQ(smallAsked.load(), 1);
    EXPECT_EQ(readFile(root / "tracks/big/data/surfaces.ini"), "[S]");
    EXPECT_TRUE(readFile(root / "tracks/big/big.kn5") == body);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_NE(again.output().find("Big: fetched "), std::string::npos) << again.output();
}
