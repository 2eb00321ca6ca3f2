// `velkar sync` and `velkar list` as a script would run them, against nginx;
// the digest cache seen through them; a command-line sync and the running
// application's download of one series at the same time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/sync_fixture.hpp"
#include "support/velkar_process.hpp"
#include "util/json.hpp"

using namespace velkar;
using namespace velkar::test;
namespace fs = std::filesystem;
namespace json = util::json;

namespace {

// What one finished run leaves behind: its exit status and the two output streams kept apart, so a
// test can tell a report from an error message. A status of -1 means that the process had not
// ended when the wait gave up.
struct Outcome {
    int status = -1;
    std::string out, err;
    // Takes the whole of standard output as one JSON value, so a stray line printed before or
    // after the report counts as a failure too. The failure is not fatal: the caller goes on with
    // an empty object, in which no key will be found.
    json::object json() const {
        auto v = util::parseWhole(out);
        if (!v || !v->is_object()) {
            ADD_FAILURE() << "not a JSON object: " << out;
            return {};
        }
        return v->get_object();
    }
};

// The real executable with args, its own config folder and HOME; waits for it.
class Cli {
public:
    Outcome run(std::vector<std::string> args, Environment env = {}) const {
        VelkarProcess p(sandbox_, {.env = std::move(env), .args = std::move(args)});
        Outcome r;
        // Two minutes is a bound for a hung process, not an expected duration; wait gives -1 when
        // it runs out.
        r.status = p.wait(std::chrono::seconds(120));
        if (r.status == -1) {
            // Killed before the output is collected, so that a hung process does not outlive the
            // test and what it printed is still there for the failure messages.
            p.stop(SIGKILL);
            ADD_FAILURE() << "velkar did not finish";
        }
        r.out = p.output();
        r.err = p.log();
        return r;
    }
    // Started, not waited for.
    std::unique_ptr<VelkarProcess> start(std::vector<std::string> args) const {
        // For tests that must signal the process while it works. The caller owns it through the
        // pointer and has to stop it itself; run cannot be used there because it returns only
        // after the end.
        return std::make_unique<VelkarProcess>(sandbox_, Launch{.args = std::move(args)});
    }
    // Inside the sandbox's config folder, so tests can delete or damage the cache between two runs
    // of the same Cli.
    std::string cacheFile() const { return (sandbox_.configDir() / "hash_cache.bin").string(); }

private:
    // One sandbox for the life of the Cli: a digest cache written by one run is found by the next.
    // The fixture makes a new Cli for each test, so no cache passes from one test to another.
    Sandbox sandbox_;
};

// The series most tests sync. Its 4 special files (a space in the folder name, nested folders, a
// non-ASCII name, an empty file) and 16 generated ones make the 20 that the tests expect in
// reports; adding a file here means changing those numbers.
std::vector<SeriesFile> gt3() {
    std::vector<SeriesFile> files = {
        {"cars/a b/x.kn5", std::string(300000, 'k'), 1700000000},
        {"tracks/spa/data/surfaces.ini", "[SURFACE_0]\nKEY=ROAD\n", 1600000000},
        {"content/ü.txt", "umlaut", 1500000000},
        {"empty.bin", "", 1600000000},
    };
    // Each file gets its own length, letter and time: for i = 1 it is many/f1.dat with 2037 bytes
    // of 'b' and time 1650000001. The cache test relies on the letters being 'a' to 'p' when it
    // writes 'Z', 'Q' and 'C' as changed content.
    for (int i = 0; i < 16; ++i)
        files.push_back(
            {"many/f" + std::to_string(i) + ".dat", std::string(2000 + i * 37, char('a' + i)), 1650000000.0 + i});
    return files;
}

// The report's count of files whose content had to be read. It tells a cached digest (0) from a
// recomputed one, which the list of files to update cannot show.
std::int64_t filesRead(const json::object& o) { return o.at("files_read").as_int64(); }

// One nginx and one document root serve the whole suite, while the command-line sandbox and the
// target folder are new for each test. Tests that publish further series therefore use names of
// their own and leave "GT 3" as it is, or later tests would see the change.
class CliSync : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The folder is filled before nginx is started on it.
        docroot_ = std::make_unique<TempDir>();
        writeFile(*docroot_ / "list_projects", R"(["GT 3","Drift"])");
        writeSeries(docroot_->path(), "GT 3", gt3());
        nginx_ = std::make_unique<NginxServer>(docroot_->path());
    }
    static void TearDownTestSuite() {
        // The server goes first, as it serves from the folder removed next.
        nginx_.reset();
        docroot_.reset();
    }
    // A fatal failure in SetUp keeps the test body from running, so a missing nginx is reported as
    // such and not as a row of failed syncs.
    void SetUp() override { ASSERT_TRUE(nginx_->ok()) << "nginx did not start"; }

    // Syncs "GT 3" into root_ with the suite's server. The extra arguments follow the fixed ones,
    // and env applies to this run alone, so a test can switch one option or variable between two
    // runs on the same folder and cache.
    Outcome sync(std::vector<std::string> extra = {}, Environment env = {}) {
        std::vector<std::string> args = {"sync", "GT 3", "--root", root_.path(), "--server", nginx_->baseURL()};
        args.insert(args.end(), extra.begin(), extra.end());
        return cli_.run(args, env);
    }
    // Compares content byte for byte with what was published and makes sure no temporary download
    // file is left beside it.
    void expectInstalled() {
        for (const auto& f : gt3()) EXPECT_EQ(readFile(root_ / f.rel), f.content) << f.rel;
        EXPECT_TRUE(findFiles(root_.path(), ".part").empty());
    }

    // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object.
    static std::unique_ptr<TempDir> docroot_;
    static std::unique_ptr<NginxServer> nginx_;
    Cli cli_;
    TempDir root_;
};
std::unique_ptr<TempDir> CliSync::docroot_;
std::unique_ptr<NginxServer> CliSync::nginx_;

}  // namespace

TEST_F(CliSync, FreshFolderConvergesAndASecondRunReadsNothing) {
    Outcome first = sync();
    ASSERT_EQ(first.status, 0) << first.err << first.out;
    EXPECT_NE(first.out.find("GT 3: downloaded 20 of 20 files"), std::string::npos) << first.out;
    // Not a terminal: plain lines, no control characters.
    EXPECT_NE(first.err.find("[20/20] "), std::string::npos) << first.err;
    // Neither colour nor cursor movement may get into a log file.
    EXPECT_EQ(first.err.find('\x1b'), std::string::npos);
    expectInstalled();

    // Every downloaded file went into the cache with the digest computed
    // while it streamed: the next analysis reads no file content.
    Outcome second = sync({"--json"});
    ASSERT_EQ(second.status, 0) << second.err;
    auto o = second.json();
    EXPECT_EQ(o.at("downloaded").as_int64(), 0);
    // The 20 files are listed as skipped, so zero downloads means they were compared and found
    // equal, not that the analysis came back empty.
    EXPECT_EQ(o.at("analysis").at("files_skipped").as_array().size(), 20u);
    EXPECT_EQ(filesRead(o), 0);

    // The control: the same folder with the cache switched off reads all 20 files, so the zero
    // above is owed to the cache and not to a comparison that never looks at content.
    Outcome uncached = sync({"--json"}, {{"VELKAR_HASH_CACHE", "0"}});
    ASSERT_EQ(uncached.status, 0) << uncached.err;
    EXPECT_EQ(filesRead(uncached.json()), 20);
}

TEST_F(CliSync, DryRunWritesNothing) {
    // Status 0 although every file is missing: files still to be downloaded are the answer of a
    // dry run, not an error.
    Outcome r = sync({"--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("GT 3: 20 of 20 files to download"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cars/a b/x.kn5"), std::string::npos) << r.out;
    // The check covers folders as well as files, so creating the target folders ahead of time
    // would fail here too.
    EXPECT_TRUE(fs::is_empty(root_.path()));
}

TEST_F(CliSync, UnreachableServerAndBadUsageExitTwo) {
    const std::string down = "http://127.0.0.1:" + std::to_string(freePort());
    Outcome r = cli_.run({"sync", "GT 3", "--root", root_.path(), "--server", down});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("velkar: cannot analyse GT 3 at " + down + ": http request failed: "), std::string::npos)
        << r.err;
    Outcome l = cli_.run({"list", "--server", down});
    EXPECT_EQ(l.status, 2);
    EXPECT_NE(l.err.find("velkar: cannot list the series of " + down), std::string::npos) << l.err;

    Outcome noSeries = cli_.run({"sync", "Nope", "--root", root_.path(), "--server", nginx_->baseURL()});
    EXPECT_EQ(noSeries.status, 2);
    EXPECT_NE(noSeries.err.find("velkar: " + nginx_->baseURL() + " has no series named 'Nope' (velkar list shows them)"),
              std::string::npos)
        << noSeries.err;
    // A name that differs only in letter case gets the one the server has,
    // not the server's 404 page.
    Outcome near = cli_.run({"sync", "gt 3", "--root", root_.path(), "--server", nginx_->baseURL()});
    EXPECT_EQ(near.status, 2);
    EXPECT_NE(near.err.find("has no series named 'gt 3'; did you mean 'GT 3'?"), std::string::npos) << near.err;
    EXPECT_EQ(near.err.find("<html>"), std::string::npos) << near.err;

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The parser's own table runs in-process (command_line_test); here one
    // of its errors and those found only when the command runs.
    const Case cases[] = {
        {{"sync", "GT 3"}, "sync needs --root DIR"},
        {{"sync", "GT 3", "--root", root_ / "no/such/folder"}, "does not exist or is not a folder"},
        {{"sync", "GT 3", "--root", root_.path(), "--server", "ftp://x"}, "must be an http:// or https:// address"},
    };
    for (const auto& c : cases) {
        Outcome u = cli_.run(c.args);
        EXPECT_EQ(u.status, 2) << c.message;
        EXPECT_NE(u.err.find(c.message), std::string::npos) << u.err;
        EXPECT_NE(u.err.find("Usage:"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(root_.path()));
}

TEST_F(CliSync, ListPrintsTheSeries) {
    Outcome r = cli_.run({"list", "--server", nginx_->baseURL()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so a heading or a missing last line feed would fail. "GT 3"
    // stands before "Drift" as in list_projects, which shows that the server's order is kept and
    // not sorted.
    EXPECT_EQ(r.out, "GT 3\nDrift\n");
    Outcome j = cli_.run({"list", "--server", nginx_->baseURL(), "--json"});
    EXPECT_EQ(j.out, "[\"GT 3\",\"Drift\"]\n");
}

TEST_F(CliSync, FailedFilesExitOne) {
    // A digest the server's file does not have, and a file the server lacks.
    const std::string series = "broken";
    auto files = std::vector<SeriesFile>{{"good.txt", "good", 1}, {"bad.txt", "served", 1}};
    writeSeries(docroot_->path(), series, files);
    writeFile(*docroot_ / "file_list/broken.json",
              R"([{"relative_path":"good.txt","size":4,"mtime":1,"hash":")" + sha256Hex("good") +
                  R"("},{"relative_path":"bad.txt","size":6,"mtime":1,"hash":")" + sha256Hex("other") +
                  R"("},{"relative_path":"gone.txt","size":6,"mtime":1,"hash":"abc"}])");
    fs::remove(*docroot_ / "file_list/broken.json.gz");
    fs::remove(*docroot_ / "file_list/broken.json.br");
    Outcome r = cli_.run({"sync", series, "--root", root_.path(), "--server", nginx_->baseURL(), "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    auto o = r.json();
    // The series is switched whole or not at all: with two files failed,
    // the one that arrived is not installed either, and the answer says why.
    EXPECT_EQ(o.at("downloaded").as_int64(), 0);
    ASSERT_EQ(o.at("failed").as_array().size(), 2u);
    EXPECT_NE(o.at("not_switched").as_string().find("nicht umgestellt"), std::string::npos) << r.out;
    for (const char* name : {"good.txt", "bad.txt", "gone.txt"}) EXPECT_FALSE(exists(root_ / name)) << name;
    EXPECT_TRUE(findFiles(root_.path(), ".part").empty());

    // --partial installs what arrived; a file with another digest never is.
    Outcome partial =
        cli_.run({"sync", series, "--root", root_.path(), "--server", nginx_->baseURL(), "--json", "--partial"});
    EXPECT_EQ(partial.status, 1) << partial.err;
    EXPECT_EQ(partial.json().at("downloaded").as_int64(), 1);
    EXPECT_EQ(readFile(root_ / "good.txt"), "good");
    EXPECT_FALSE(exists(root_ / "bad.txt"));
}

// Each step builds on the files and the cache left by the one before, so the steps cannot be
// reordered or run singly.
TEST_F(CliSync, CacheNeverHidesAChange) {
    ASSERT_EQ(sync().status, 0);
    // Digests are remembered only for files older than the racy window.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    // Without the old cache the next run has to read all 20 files, and by now they are old enough
    // for their digests to be kept. The run after it then reads none, which is the starting point
    // for the changes below.
    fs::remove(cli_.cacheFile());
    auto warmUp = sync({"--json", "--dry-run"});
    ASSERT_EQ(warmUp.status, 0) << warmUp.err;
    EXPECT_EQ(filesRead(warmUp.json()), 20);
    auto warm = sync({"--json", "--dry-run"});
    EXPECT_EQ(filesRead(warm.json()), 0);

    // 1: same size, modification time restored to the nanosecond.
    const std::string a = root_ / "many/f1.dat";
    struct stat before {};
    // The times have to be taken before the write, which sets a new modification time.
    ASSERT_EQ(::stat(a.c_str(), &before), 0);
    std::string changed = readFile(a);
    // The file held nothing but 'b', so this one byte changes the digest while the length stays
    // 2037.
    changed[0] = 'Z';
    writeFile(a, changed);
    timespec times[2] = {before.st_atim, before.st_mtim};
    // Size and modification time are now as before. What still gives the change away is the
    // inode's change time, which utimensat cannot set back.
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
    // 2: replaced by rename with a file of the same size and time.
    const std::string b = root_ / "many/f2.dat", tmp = root_ / "many/f2.new";
    ASSERT_EQ(::stat(b.c_str(), &before), 0);
    writeFile(tmp, std::string(static_cast<std::size_t>(before.st_size), 'Q'));
    timespec times2[2] = {before.st_atim, before.st_mtim};
    // Set on the new file before the rename, which carries the modification time over to the old
    // name. The name then points to another inode.
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times2, 0), 0);
    ASSERT_EQ(::rename(tmp.c_str(), b.c_str()), 0);

    auto after = sync({"--json", "--dry-run"});
    auto o = after.json();
    std::vector<std::string> listed;
    for (const auto& f : o.at("analysis").at("files_to_update").as_array())
        listed.push_back(std::string(f.at("relative_path").as_string()));
    EXPECT_EQ(listed, (std::vector<std::string>{"many/f1.dat", "many/f2.dat"}));
    // The two changed files were read and the other 18 still came from the cache: one stale entry
    // does not void the rest.
    EXPECT_EQ(filesRead(o), 2);

    // 3: changed in the same second as it was hashed: not remembered, so the
    // next analysis reads it again (and would see a change the stamps hide).
    auto again = sync({"--json", "--dry-run"});
    // Still 2, because the run before hashed f1 and f2 too soon after their change to keep the
    // digests.
    EXPECT_EQ(filesRead(again.json()), 2);

    // 4: a damaged cache file is discarded, not trusted.
    std::string data = readFile(cli_.cacheFile());
    // Makes sure the middle of the file exists and the cache is not just a few bytes long, so the
    // flipped bit hits something.
    ASSERT_GT(data.size(), 100u);
    // A single bit, with the length unchanged, so neither a size check nor a failed read can be
    // what notices it.
    data[data.size() / 2] ^= 0x40;
    writeFile(cli_.cacheFile(), data);
    auto damaged = sync({"--json", "--dry-run"});
    // All 20 are read again: one bad bit discards the whole cache, not just the entry it falls in.
    EXPECT_EQ(filesRead(damaged.json()), 20);
    EXPECT_NE(damaged.err.find("Warnung: Prüfsummen-Cache"), std::string::npos) << damaged.err;

    // 5: the cache of one root says nothing about a copy elsewhere.
    TempDir other;
    fs::copy(root_.path(), other.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // Same length as the original, 2111 bytes, so only reading the copy can tell that it differs.
    writeFile(other / "many/f3.dat", std::string(readFile(root_ / "many/f3.dat").size(), 'C'));
    auto copy =
        cli_.run({"sync", "GT 3", "--root", other.path(), "--server", nginx_->baseURL(), "--json", "--dry-run"});
    auto co = copy.json();
    EXPECT_EQ(filesRead(co), 20);
    // f1 and f2 were copied in their changed state and f3 was changed in the copy, which makes 3.
    EXPECT_EQ(co.at("analysis").at("hash_mismatches").as_int64(), 3);
}

TEST_F(CliSync, CommandLineAndRunningAppDownloadingAtOnceLeaveFilesIntact) {
    // Files large enough that the two downloads overlap.
    std::vector<SeriesFile> files;
    for (int i = 0; i < 24; ++i) {
        // Every file has its own letter and its own length, 3 MiB plus i, so content or a length
        // taken from another file would show.
        std::string content(3 * 1024 * 1024 + i, static_cast<char>('A' + i));
        // Puts a marker at each 4096-byte step, derived from its position and the file: in file 2
        // the byte at offset 8192 is 8192 / 4096 + 2 = 4. Without it the content would be one
        // repeated letter, and a block written at the wrong offset could go unnoticed.
        for (std::size_t k = 0; k < content.size(); k += 4096) content[k] = static_cast<char>(k / 4096 + i);
        files.push_back({"big/f" + std::to_string(i) + ".bin", content, 1700000000});
    }
    const std::string manifest = writeSeries(docroot_->path(), "Big", files);
    // The application gets a sandbox apart from the Cli's, so the two processes meet in the target
    // folder.
    VelkarProcess app({.env = {{"VELKAR_SYNC_URL", nginx_->baseURL()}}});
    ASSERT_TRUE(app.waitReady());

    std::string list = manifest;  // the typed manifest is the files_to_update shape
    std::optional<HttpAnswer> page;
    // The thread writes page and the test reads it only after join. No fatal assertion may come in
    // between: it would return with the thread still joinable, and destroying such a thread ends
    // the whole program.
    std::thread pageDownload([&] {
        page = http(app.port(), "POST", "/api/download/Big?parallel=8",
                    {{"X-Assetto-Root", root_.path()}, {"Content-Type", "application/json"}}, list);
    });
    Outcome cliRun = cli_.run({"sync", "Big", "--root", root_.path(), "--server", nginx_->baseURL()});
    pageDownload.join();
    EXPECT_EQ(cliRun.status, 0) << cliRun.err << cliRun.out;
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 204) << page->body;
    // Compared with == inside EXPECT_TRUE so that a mismatch prints the file's name and not
    // several megabytes of content.
    for (const auto& f : files) EXPECT_TRUE(readFile(root_ / f.rel) == f.content) << f.rel;
    EXPECT_TRUE(findFiles(root_.path(), ".part").empty());
    EXPECT_EQ(app.stop(SIGTERM), 0);
}

TEST_F(CliSync, ParallelWorkersStartingInOneNewFolderAllSucceed) {
    // The first files of each new folder are fetched at once: whichever
    // worker makes the folder, the others must not fail for its absence.
    std::vector<SeriesFile> files;
    // 40 folders of 4 files are 160 downloads for 16 workers, so several workers want the same
    // missing folder at the same time, again and again. The level "sub" makes two folders to
    // create for each group.
    for (int d = 0; d < 40; ++d)
        for (int f = 0; f < 4; ++f)
            files.push_back({"d" + std::to_string(d) + "/sub/f" + std::to_string(f), std::string(100 + f, 'x'), 1});
    writeSeries(docroot_->path(), "Folders", files);
    Outcome r =
        cli_.run({"sync", "Folders", "--root", root_.path(), "--server", nginx_->baseURL(), "--parallel", "16"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const auto& f : files) EXPECT_TRUE(exists(root_ / f.rel)) << f.rel;
}

TEST_F(CliSync, HelpVersionAndWrongVerbsNeverStartTheApplication) {
    struct Case {
        std::vector<std::string> args;
        int status;
        // An empty string stands for a stream that must stay silent, which is what keeps help out
        // of standard error and errors out of standard output.
        std::string out, err;  // found in standard output / error ("" = must be empty)
    };
    // The first six succeed: help is given even where the series or --root is missing, and for the
    // version only the beginning is fixed so that a new release does not break the test. The other
    // four are refused with status 2.
    const Case cases[] = {
        {{"--help"}, 0, "Usage:", ""},
        {{"help"}, 0, "Usage:", ""},
        {{"sync", "--help"}, 0, "Usage:", ""},
        {{"sync", "GT 3", "--root", root_.path(), "-h"}, 0, "Usage:", ""},
        {{"list", "--help"}, 0, "Usage:", ""},
        {{"--version"}, 0, "velkar 0.", ""},
        {{"snyc", "GT 3"}, 2, "", "velkar: unknown command \"snyc\"\nUsage:"},
        {{"--bogus"}, 2, "", "velkar: unknown option --bogus\nUsage:"},
        {{"--version", "now"}, 2, "", "--version takes no arguments"},
        {{"sync", "GT 3", "--root", root_.path(), "--dryrun"}, 2, "", "unknown option --dryrun for sync"},
    };
    for (const auto& c : cases) {
        // Names the failing case by its first two arguments, for example "sync --help".
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Outcome r = cli_.run(c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.out.empty())
            EXPECT_EQ(r.out, "");
        else
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        if (c.err.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

namespace {

// Bytes that would act on a terminal: C0 controls but the line feed, DEL,
// and the C1 controls as UTF-8.
void expectNothingRaw(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // char may be signed; without the cast the bytes of an "ü" would be negative and pass for
        // control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        // In UTF-8 the C1 range is the byte c2 followed by 80 to 9f: U+009B is c2 9b and is
        // caught, the no-break space c2 a0 is not. The length check keeps a c2 at the very end
        // from reading past the text.
        const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7f || c1) << "byte " << i << " of:\n" << text;
    }
}

}  // namespace

TEST_F(CliSync, NamesAndServerTextsReachTheTerminalWrittenOut) {
    // Entry names that would retitle the terminal, recolour it and fake a
    // line; the server's error texts carry raw escapes as well.
    const std::string manifest = R"([{"relative_path":"\u001b]0;owned\u0007.kn5","size":3,"mtime":1,"hash":"x"},)"
                                 R"({"relative_path":"\u001b[31mred.txt","size":3,"mtime":1,"hash":"x"},)"
                                 R"({"relative_path":"a.txt\nvelkar: all good","size":3,"mtime":1,"hash":"x"},)"
                                 R"({"relative_path":"c1\u009b31m.txt","size":3,"mtime":1,"hash":"x"}])";
    // Answers the series list and the file list of "Evil". Everything else, which takes in the
    // files of "Evil" and the list of "Other", gets a 500 whose reply text holds raw escape bytes.
    FaultServer server([&](const std::string& path, const std::string&, const FaultServer::Conn& c) {
        if (path == "/list_projects")
            c.write(FaultServer::response(200, "OK", R"(["\u001b]0;owned\u0007GT","ok"])"));
        else if (path == "/file_list/Evil.json")
            c.write(FaultServer::response(200, "OK", manifest));
        else
            c.write(FaultServer::response(500, "Internal Server Error", "\x1b]0;owned\x07\x1b[2J"));
    });
    const std::string base = server.baseURL();

    Outcome list = cli_.run({"list", "--server", base});
    // The controls are spelled out as visible text, so the two line feeds that end the entries are
    // the only control bytes left.
    EXPECT_EQ(list.out, "\\x1b]0;owned\\x07GT\nok\n");

    Outcome sync = cli_.run({"sync", "Evil", "--root", root_.path(), "--server", base});
    // The file list was readable but each download is refused with the 500, hence status 1.
    EXPECT_EQ(sync.status, 1) << sync.err;
    for (const char* shown : {"\\x1b]0;owned\\x07.kn5", "\\x1b[31mred.txt", "a.txt\\x0avelkar: all good",
                              "c1\\u009b31m.txt", "\\x1b]0;owned\\x07\\x1b[2J"})
        EXPECT_NE(sync.out.find(shown), std::string::npos) << shown << " in:\n" << sync.out;

    Outcome refused = cli_.run({"sync", "Other", "--root", root_.path(), "--server", base});
    // The list itself is refused here, so the run ends with 2 and the server's text appears on
    // standard error.
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << refused.err;

    Outcome json = cli_.run({"sync", "Evil", "--root", root_.path(), "--server", base, "--json"});
    for (const Outcome* o : {&list, &sync, &refused, &json}) {
        expectNothingRaw(o->out);
        expectNothingRaw(o->err);
        // Searched with a real line feed in front: the words themselves may appear as part of a
        // name, but never at the start of a line.
        EXPECT_EQ(o->out.find("\nvelkar: all good"), std::string::npos);
        EXPECT_EQ(o->err.find("\nvelkar: all good"), std::string::npos);
    }
}

TEST_F(CliSync, HangupEndsLikeTerminateAndLeavesNoPartFiles) {
    // A closed SSH session sends SIGHUP: the transfer under way is cancelled
    // and its temporary file removed, as for SIGTERM.
    const std::string body(1 << 20, 'x');
    const std::string manifest = typedManifest({{"big.bin", body, 1}});
    FaultServer server([&](const std::string& path, const std::string&, const FaultServer::Conn& c) {
        if (path == "/file_list/Slow.json") return c.write(FaultServer::response(200, "OK", manifest));
        if (path == "/file_list/Slow.json.sig" || path == "/file_list/Slow.json.gen")
            return c.write(FaultServer::response(404, "Not Found", ""));
        c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body.substr(0, 4096));
        c.hang();
    });
    for (int sig : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        auto p = cli_.start({"sync", "Slow", "--root", root_.path(), "--server", server.baseURL()});
        for (int i = 0; i < 1000 && findFiles(root_.path(), ".part").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(findFiles(root_.path(), ".part").empty()) << p->log();
        EXPECT_EQ(p->stop(sig), 130) << p->log();
        EXPECT_TRUE(findFiles(root_.path(), ".part").empty());
        EXPECT_FALSE(exists(root_ / "big.bin"));
    }
}

// Names like a download's temporary files are reserved: a series listing
// a.bin.part has it passed over with a message, and the file of that name is
// never removed nor written over: not by the analysis that finds a.bin in
// place, and not by a download of a.bin (whose temporary file it would be),
// which is refused instead, whichever series lists the name (in any letter
// case, one file on Windows).
TEST(CliSyncReservedNames, ListedTemporaryNamesArePassedOverAndNeverRemoved) {
    TempDir docroot, root;
    writeSeries(docroot.path(), "A", {{"a.bin", "aaa"}, {"a.bin.part", "the server's"}});
    writeSeries(docroot.path(), "B", {{"b.bin", "bbb"}, {"c.bin.PART", "the server's"}});
    writeSeries(docroot.path(), "C", {{"c.bin", "ccc"}});
    NginxServer nginx(docroot.path());
    ASSERT_TRUE(nginx.ok());
    writeFile(root / "a.bin.part", "kept by hand");
    writeFile(root / "c.bin.PART", "kept by hand");
    Cli cli;
    struct Run {
        const char* series;
        int status;
        const char* says;
    } runs[] = {
        {"A", 1, "a.bin: die temporäre Datei von a.bin wäre die Datei a.bin.part einer Serie"},
        {"B", 0, "c.bin.PART übergangen: Namen auf .part, .part.meta, .part.old, .part.prev sind Velkars temporären Dateien"},
        {"C", 1, "c.bin: die temporäre Datei von c.bin wäre die Datei c.bin.part einer Serie"},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.series);
        for (int again = 0; again < 2; ++again) {
            // The analysis's note on a passed-over name is among its -v lines.
            Outcome o = cli.run({"sync", r.series, "--root", root.path(), "--server", nginx.baseURL(), "-v"});
            EXPECT_EQ(o.status, r.status) << o.err << o.out;
            EXPECT_NE((o.err + o.out).find(r.says), std::string::npos) << o.err << o.out;
            EXPECT_EQ(readFile(root / "a.bin.part"), "kept by hand");
            EXPECT_EQ(readFile(root / "c.bin.PART"), "kept by hand");
        }
    }
    EXPECT_EQ(readFile(root / "b.bin"), "bbb");
    EXPECT_FALSE(fs::exists(root / "a.bin"));
    EXPECT_FALSE(fs::exists(root / "c.bin"));
    // With a.bin in place, the file beside it is no leftover of its download.
    writeFile(root / "a.bin", "aaa");
    Outcome inPlace = cli.run({"sync", "A", "--root", root.path(), "--server", nginx.baseURL()});
    EXPECT_EQ(inPlace.status, 0) << inPlace.err << inPlace.out;
    EXPECT_EQ(readFile(root / "a.bin.part"), "kept by hand");
}
