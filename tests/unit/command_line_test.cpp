/*
 * Checks how text from outside becomes settings, and how a transfer is described to the user. The
 * parser takes a list of arguments and gives either a filled command or an error whose text names
 * the fault; tables of bad lines and a few good ones cover both. The progress note is computed
 * from three byte counts alone. The runtime record is read through a lookup function passed in, so
 * the tests supply a map in place of the process environment.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/command_line.hpp"
#include "app/progress_view.hpp"
#include "app/runtime.hpp"

namespace velkar {
namespace {

using app::CommandLine;

TEST(CommandLineParse, UsageErrorsNameTheFault) {
    // `message` need only occur somewhere in the error text, so a case can give just the stable
    // part, as "check-key: " does. Among the names that are not UTF-8, c0 b3 would decode to the
    // plain digit 3 if overlong forms were let through, ed a0 80 is the surrogate U+D800, and e2
    // 82 lacks the last of its three bytes.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{"sync", "--root", "/ac"}, "sync needs the name of a series"},
        {{"sync", "GT 3"}, "sync needs --root DIR"},
        {{"sync", "GT 3", "Drift", "--root", "/ac"}, "sync takes one series, got \"Drift\" as well"},
        {{"sync", "", "--root", "/ac"}, "the series name is empty"},
        {{"sync", "GT \xff", "--root", "/ac"}, "the series name is not UTF-8 text"},
        {{"sync", "GT\xc0\xb3", "--root", "/ac"}, "the series name is not UTF-8 text"},      // overlong
        {{"sync", "GT\xed\xa0\x80", "--root", "/ac"}, "the series name is not UTF-8 text"},  // a surrogate
        {{"sync", "GT\xe2\x82", "--root", "/ac"}, "the series name is not UTF-8 text"},      // cut short
        {{"sync", "GT 3", "--root"}, "--root needs a value"},
        {{"sync", "GT 3", "--root="}, "--root needs a value"},
        {{"sync", "GT 3", "--root", "/ac", "--parallel", "0"}, "--parallel needs a whole number from 1 to 32"},
        {{"sync", "GT 3", "--root", "/ac", "--parallel", "33"}, "--parallel needs a whole number from 1 to 32"},
        {{"sync", "GT 3", "--root", "/ac", "--parallel", "8x"}, "--parallel needs a whole number"},
        {{"sync", "GT 3", "--root", "/ac", "--dry-run=yes"}, "--dry-run takes no value"},
        {{"sync", "GT 3", "--root", "/ac", "--bogus"}, "unknown option --bogus for sync"},
        {{"sync", "GT 3", "--root", "/ac", "--server", ""}, "--server needs a value"},
        {{"list", "--root", "/ac"}, "unknown option --root for list"},
        {{"list", "extra"}, "list takes no series, got \"extra\""},
        {{"check-key"}, "check-key takes one public key"},
        {{"check-key", "0123notakey"}, "check-key: "},
        {{"user-path", "add"}, "user-path takes add or remove and a folder"},
        {{"user-path", "put", "C:\\V"}, "user-path takes add or remove and a folder"},
        {{"user-path", "add", "C:\\V;D:\\X"}, "holds a ';'"},
        {{"update", "--version", "v1.2"}, "--version: \"v1.2\" is no version"},
        {{"update", "--version"}, "--version needs a value"},
        {{"update", "--channel", "nightly"}, "--channel is stable or beta"},
        {{"update", "--check=yes"}, "--check takes no value"},
        {{"update", "--latest"}, "unknown option --latest for update"},
        {{"update", "1.2.0"}, "update takes no argument, got \"1.2.0\" (a version goes after --version)"},
    };
    for (const auto& c : cases) {
        auto got = app::parseCommandLine(c.args);
        // Stops the test when a line is wrongly accepted, since the next check reads the error,
        // which a success does not have.
        ASSERT_FALSE(got) << c.message;
        EXPECT_NE(got.error().text().find(c.message), std::string::npos) << got.error().text();
    }
}

TEST(CommandLineParse, ValidLines) {
    auto help = app::parseCommandLine({"--help"});
    ASSERT_TRUE(help);
    EXPECT_EQ(help->kind, CommandLine::Kind::Help);

    // Mixes both spellings of an option value, `--root=DIR` and `--server URL`, and gives the
    // largest parallel count allowed. The bare `--` ends the options, so "-GT" after it is taken
    // as the series and not as an unknown option.
    auto s = app::parseCommandLine(
        {"sync", "--json", "--root=/games/ac", "--parallel", "32", "--server", "http://h/", "--dry-run", "--", "-GT"});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->kind, CommandLine::Kind::Sync);
    EXPECT_EQ(s->series, "-GT");
    EXPECT_EQ(s->root, "/games/ac");
    EXPECT_EQ(s->parallel, 32);
    EXPECT_EQ(s->server, "http://h/");
    EXPECT_TRUE(s->dryRun);
    EXPECT_TRUE(s->json);

    // Names beyond ASCII, up to the last plane.
    auto u = app::parseCommandLine(
        {"sync", "Coupe \xc3\x89t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8f\x81 \xf4\x8f\xbf\xbf", "--root", "/ac"});
    // The last character, f4 8f bf bf, is U+10FFFF, the highest code point there is, so a range
    // check that stops one short would fail here.
    ASSERT_TRUE(u) << u.error().text();

    auto up = app::parseCommandLine({"update", "--check", "--channel=beta", "--version", "1.5.0-beta.2"});
    ASSERT_TRUE(up) << up.error().text();
    EXPECT_EQ(up->kind, CommandLine::Kind::Update);
    EXPECT_TRUE(up->check);
    EXPECT_EQ(up->channel, "beta");
    // A pre-release version is kept as typed, whereas "v1.2" is refused in the table above.
    EXPECT_EQ(up->version, "1.5.0-beta.2");

    auto l = app::parseCommandLine({"list", "--server=https://x"});
    ASSERT_TRUE(l);
    EXPECT_EQ(l->kind, CommandLine::Kind::List);
    EXPECT_EQ(l->server, "https://x");
    // The default count is filled in even for a command that was not given the option.
    EXPECT_EQ(l->parallel, 8);
}

// The runtime record from a made-up environment: no process variable is set.
// What the bar says of the file being fetched: sizes in few digits, the
// resumed part in the unit of the whole.
TEST(TransferNote, SaysWhatWasThereBefore) {
    constexpr std::int64_t MiB = 1 << 20;
    // In the block case the note tells what is still to be fetched, not what is there: 140 - 137
    // gives 3 MiB, and the 2500 bytes missing from 2 MiB give 2.4 KiB. A resumed part is shown in
    // the unit of the whole, so 512 KiB of 1 MiB reads 0.5. With nothing there before, or a size
    // of 0, the note is empty.
    struct Case {
        std::int64_t size, resumedFrom, fromLocalCopies;
        const char* says;
    } cases[] = {
        {420 * MiB, 120 * MiB, 0, "resuming: 120 of 420 MiB already here"},
        {140 * MiB, 0, 137 * MiB, "fetching 3 MiB of 140 MiB by blocks"},
        {1 * MiB, 512 * 1024, 0, "resuming: 0.5 of 1 MiB already here"},
        {2 * MiB, 0, 2 * MiB - 2500, "fetching 2.4 KiB of 2 MiB by blocks"},
        {8 * MiB + 3, 9 * MiB, 0, "resuming: 8 of 8 MiB already here"},  // never more than the file
        {100 * MiB, 0, 0, ""},
        {0, 5, 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::transferNote(c.size, c.resumedFrom, c.fromLocalCopies), c.says) << c.says;
}

TEST(Runtime, ReadOnceFromTheEnvironment) {
    std::map<std::string, std::string> vars;
    // Captures `vars` by reference, so each call sees the map as last assigned and builds a new
    // record. A name that is not in the map gives an empty string, which makes an unset variable
    // and an empty one look the same to the reader.
    auto read = [&] {
        return app::readRuntime([&](const char* name) {
            auto it = vars.find(name);
            return it == vars.end() ? std::string() : it->second;
        });
    };
    // With only the folder set, everything else shows its default, and both files land in that
    // folder.
    vars = {{"VELKAR_CONFIG_DIR", "/cfg"}};
    auto rt = read();
    EXPECT_EQ(rt.port, "8787");
    EXPECT_EQ(rt.configPath, "/cfg/config.json");
    EXPECT_EQ(rt.digestCachePath, "/cfg/hash_cache.bin");
    EXPECT_EQ(rt.autoSyncInterval, std::chrono::minutes(15));
    ASSERT_TRUE(rt.syncBaseURL);
    EXPECT_FALSE(rt.syncBaseURL->ends_with("/"));

    // The empty VELKAR_PORT gives way to PORT. A hash cache of "0" leaves the cache path empty,
    // the slashes at the end of the folder and the URL are dropped, and the interval is read
    // despite the spaces around it.
    vars = {{"VELKAR_PORT", ""},
            {"PORT", " 9000"},
            {"VELKAR_CONFIG_DIR", "/cfg/"},
            {"VELKAR_HASH_CACHE", "0"},
            {"VELKAR_SYNC_URL", "https://sync.example/base//"},
            {"AC_AUTOSYNC_INTERVAL_MIN", " 5 "},
            {"ALLOW_ORIGINS", "https://a.example"},
            {"STEAM", "/steam"},
            {"ProgramFiles", "/pf"},
            {"HOME", "/h"},
            {"XDG_CONFIG_HOME", "/x"},
            {"APPDATA", "/ad"},
            {"TMPDIR", "/t"}};
    rt = read();
    EXPECT_EQ(rt.port, " 9000");  // used unchanged
    EXPECT_EQ(rt.configPath, "/cfg/config.json");
    EXPECT_EQ(rt.digestCachePath, "");
    // value_or turns a failed URL into a plain mismatch here, where reading the value directly
    // would need a check first.
    EXPECT_EQ(rt.syncBaseURL.value_or(""), "https://sync.example/base");
    EXPECT_EQ(rt.autoSyncInterval, std::chrono::minutes(5));
    EXPECT_EQ(rt.allowOrigins, "https://a.example");
    EXPECT_EQ(rt.steamPlaces.steam, "/steam");
    EXPECT_EQ(rt.steamPlaces.programFiles, "/pf");
    // One variable can feed several places: ProgramFiles goes to the Steam search and to the
    // record itself, HOME to the Steam search and to autostart.
    EXPECT_EQ(rt.programFiles, "/pf");
    EXPECT_EQ(rt.steamPlaces.home, "/h");
    EXPECT_EQ(rt.autostartPlace.configHome, "/x");
    EXPECT_EQ(rt.autostartPlace.home, "/h");
    EXPECT_EQ(rt.autostartPlace.appData, "/ad");
    EXPECT_EQ(rt.tempDir, "/t");

    // With both ports set, VELKAR_PORT wins. The URL has no scheme, which makes syncBaseURL hold
    // an error while the rest of the record is still read.
    vars = {{"VELKAR_PORT", "80"}, {"PORT", "9000"}, {"VELKAR_SYNC_URL", "sync.example"}};
    rt = read();
    EXPECT_EQ(rt.port, "80");
    // 80 is the default port of http, so the address leaves it out.
    EXPECT_EQ(app::localURL(rt.port), "http://localhost");
    ASSERT_FALSE(rt.syncBaseURL);
    // The error quotes the value as given, so the user can see which setting is meant.
    EXPECT_NE(rt.syncBaseURL.error().text().find("\"sync.example\""), std::string::npos);
}

}  // namespace
}  // namespace velkar
