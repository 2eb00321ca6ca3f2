// The sync engine against a real sync server (nginx serving a generated tree).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "support/sync_fixture.hpp"
#include "sync/analyse.hpp"
#include "sync/client.hpp"
#include "sync/download.hpp"

using namespace velkar;
using namespace velkar::test;
namespace fs = std::filesystem;

namespace {

// Runs analysis and download against nginx and compares files, counts and progress reports with
// what was served. Docroot and server are built once and shared by the tests, while each test gets
// its own root to download into. One generated list of 16 files is both the source of the served
// tree and the expected result; tests pick entries by index, where 4 is many/f0.dat and 5
// many/f1.dat, so its order matters. A batch succeeds even when entries fail, so the tests look at
// files and reports, and expect an error only from a cancelled context.
std::vector<SeriesFile> gt3Files() {
    std::vector<SeriesFile> files = {
        {"cars/a b/x.kn5", std::string(70000, 'k'), 1700000000.9},
        {"tracks/spa/data/surfaces.ini", "[SURFACE_0]\nKEY=ROAD\n", 59.9},
        {"content/ü.txt", "umlaut", 0},
        {"empty.bin", "", 1600000000},
    };
    // Size and letter differ from file to file (f0 has 1000 times 'a', f1 1037 times 'b'), so
    // content that ends up under the wrong name is noticed.
    for (int i = 0; i < 12; ++i)
        files.push_back(
            {"many/f" + std::to_string(i) + ".dat", std::string(1000 + i * 37, char('a' + i)), 1650000000.0 + i});
    return files;
}

struct Report {
    int done;
    int total;
    double speed;
    // The bare count, in whatever unit the engine's report uses; the tests only compare it with 0.
    std::int64_t eta;
    std::string file;
};

// Collects reports under a lock, since a download with several workers may report from more than
// one thread.
class Recorder {
public:
    // The callback keeps a pointer to this Recorder, which must outlive the download it is passed
    // to. Reports of later downloads are added to the same list.
    sync::DownloadOptions reporter() {
        return {.onFile = [this](const sync::FileReport& r) {
            std::lock_guard lk(mu_);
            reports_.push_back(
                {r.done, r.total, r.speedMiBps, static_cast<std::int64_t>(r.eta.count()), r.entry.RelativePath});
        }};
    }
    // Returns a copy made under the lock, so the caller can walk it without holding the lock.
    std::vector<Report> reports() const {
        std::lock_guard lk(mu_);
        return reports_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Report> reports_;
};

class SyncNginx : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        docroot_ = std::make_unique<TempDir>();
        writeFile(*docroot_ / "list_projects", R"(["GT 3","Drift"])");
        writeSeries(docroot_->path(), "GT 3", gt3Files());
        // The plain manifests are broken on purpose: only their .gz / .br
        // twins hold the real content, so a pass proves the decoding.
        writeFile(*docroot_ / "file_list/GT 3.json", "not json");
        writeSeries(docroot_->path(), "gzonly", {{"g.txt", "gz", 1}});
        writeFile(*docroot_ / "file_list/gzonly.json", "not json");
        // With the .br gone and the plain file broken, the .gz is the only usable form left.
        fs::remove(*docroot_ / "file_list/gzonly.json.br");
        // Names the analysis must pass over: a NUL that would cut the path
        // short to "a.txt", and the program's own name.
        writeSeries(docroot_->path(), "odd", {{"a.txt", "new", 1}, {"velkar", "exe", 1}});
        writeFile(*docroot_ / "file_list/odd.json", R"([{"relative_path":"a.txt\u0000x","size":3,"mtime":1,"hash":""},)"
                                                    R"({"relative_path":"tools/velkar","size":3,"mtime":1,"hash":""},)"
                                                    R"({"relative_path":"a.txt","size":3,"mtime":1,"hash":""}])");
        // The twins still hold the list writeSeries() made. Left in place, they could be served
        // instead of the manifest written above.
        fs::remove(*docroot_ / "file_list/odd.json.gz");
        fs::remove(*docroot_ / "file_list/odd.json.br");
        nginx_ = std::make_unique<NginxServer>(docroot_->path());
    }
    static void TearDownTestSuite() {
        // The server goes first, as it serves from the folder that is deleted next.
        nginx_.reset();
        docroot_.reset();
    }
    void SetUp() override { ASSERT_TRUE(nginx_->ok()) << "nginx did not start"; }

    std::string root() const { return root_.path(); }
    std::string base() const { return nginx_->baseURL(); }
    // An engine pointed at another address than the shared one.
    static sync::Engine engineAt(std::string base) { return sync::Engine({std::move(base), "velkar"}); }

    static std::unique_ptr<TempDir> docroot_;
    static std::unique_ptr<NginxServer> nginx_;
    TempDir root_;
    // Evaluated when the fixture is constructed, before SetUp() checks ok(), so nginx_ must point
    // to an object even if the server failed to start.
    sync::Engine engine_{{nginx_->baseURL(), "velkar"}};
};
std::unique_ptr<TempDir> SyncNginx::docroot_;
std::unique_ptr<NginxServer> SyncNginx::nginx_;

}  // namespace

TEST_F(SyncNginx, SeriesListInServerOrder) {
    // Extra slashes at the end of the base must not reach the request path. The expected order is
    // the server's own: sorted, "Drift" would come first.
    auto names = sync::fetchSeriesList(util::Context::background(), engineAt(base() + "//"));
    ASSERT_TRUE(names.has_value()) << names.error().text();
    EXPECT_EQ(*names, (std::vector<std::string>{"GT 3", "Drift"}));
}

TEST_F(SyncNginx, AnalyseDownloadAnalyseConverges) {
    auto ctx = util::Context::background();
    // One stale file and one already right.
    const auto files = gt3Files();
    writeFile(root_ / "cars/a b/x.kn5", "old");
    // Only the content is right; the modification time is that of this write, not the manifest's.
    // The file must be skipped all the same.
    writeFile(root_ / "many/f0.dat", files[4].content);

    std::vector<int> progressDone;
    auto first = sync::analyse(ctx, engine_, root(), "GT 3", [&](int d, int t, std::string_view) {
        EXPECT_EQ(t, static_cast<int>(files.size()));
        progressDone.push_back(d);
    });
    ASSERT_TRUE(first.has_value()) << first.error().text();
    // Of 16 files one is skipped and 15 are to be updated: x.kn5 as a mismatch and the other 14 as
    // missing.
    EXPECT_EQ(first->FilesToUpdate.size(), files.size() - 1);
    EXPECT_EQ(first->FilesSkipped.size(), 1u);
    EXPECT_EQ(first->HashMismatches, 1);
    EXPECT_EQ(first->MissingFiles, static_cast<int>(files.size()) - 2);
    ASSERT_EQ(progressDone.size(), files.size());
    for (std::size_t i = 0; i < progressDone.size(); ++i) EXPECT_EQ(progressDone[i], static_cast<int>(i + 1));

    Recorder rec;
    auto st = sync::download(ctx, engine_, root(), "GT 3", first->FilesToUpdate, 3, rec.reporter());
    ASSERT_TRUE(st.has_value()) << st.error().text();
    auto reports = rec.reports();
    ASSERT_EQ(reports.size(), first->FilesToUpdate.size());
    // Three workers finish in no fixed order, so the counts are compared as a set: 15 different
    // values with 15 as the largest.
    std::set<int> dones;
    for (const auto& r : reports) dones.insert(r.done);
    EXPECT_EQ(dones.size(), reports.size());
    EXPECT_EQ(*dones.rbegin(), static_cast<int>(reports.size()));

    for (const auto& f : files) {
        std::string local = root_ / f.rel;
        struct stat sb {};
        ASSERT_EQ(::stat(local.c_str(), &sb), 0);  // before reading moves the access time
        // f0.dat was skipped, so it keeps its own times. The others get the manifest's time, cut
        // to whole seconds: 59.9 becomes 59, and a time of 0 is set as 0.
        if (f.rel != "many/f0.dat") {
            EXPECT_EQ(sb.st_mtime, static_cast<time_t>(f.mtime)) << f.rel;
            EXPECT_EQ(sb.st_atime, static_cast<time_t>(f.mtime)) << f.rel;
        }
        EXPECT_EQ(readFile(local), f.content) << f.rel;
    }
    EXPECT_TRUE(findFiles(root_.path(), ".part").empty());

    auto second = sync::analyse(ctx, engine_, root(), "GT 3");
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->FilesToUpdate.empty());
    EXPECT_EQ(second->FilesSkipped.size(), files.size());
    EXPECT_EQ(second->TotalBytesNeed, 0);
}

TEST_F(SyncNginx, GzipOnlyManifestIsDecoded) {
    auto r = sync::analyse(util::Context::background(), engine_, root(), "gzonly");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->FilesToUpdate.size(), 1u);
    EXPECT_EQ(r->FilesToUpdate[0].RelativePath, "g.txt");
}

TEST_F(SyncNginx, MissingSeriesIsAServerError) {
    auto r = sync::analyse(util::Context::background(), engine_, root(), "nope");
    ASSERT_FALSE(r.has_value());
    // Only the start is compared; the rest is nginx's own error page.
    EXPECT_TRUE(r.error().text().starts_with("server returned 404 Not Found: <html>")) << r.error().text();
}

TEST_F(SyncNginx, ParallelOneRunsInOrderAndFailuresCountAsDone) {
    const auto files = gt3Files();
    std::vector<protocol::FileInfo> list = {
        {files[1].rel, 100, 59.9, ""},
        {"does/not/exist.txt", 1 << 20, 0, ""},
        {files[2].rel, 200, 0, ""},
    };
    Recorder rec;
    // One worker takes the entries in list order, so report i belongs to entry i. The 404 in the
    // middle still raises the done count and does not make the batch fail.
    ASSERT_TRUE(sync::download(util::Context::background(), engine_, root(), "GT 3", list, 1, rec.reporter()));
    auto reports = rec.reports();
    ASSERT_EQ(reports.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reports[i].done, i + 1);
        EXPECT_EQ(reports[i].total, 3);
        EXPECT_EQ(reports[i].file, list[i].RelativePath);
    }
    EXPECT_GT(reports[0].speed, 0);
    // The failed file's bytes never count: speed over 100 then 300 bytes.
    EXPECT_FALSE(exists(root_ / "does/not/exist.txt"));
    EXPECT_FALSE(exists(root_ / "does/not/exist.txt.part"));
    EXPECT_TRUE(findFiles(root_.path(), ".part").empty());
    struct stat sb {};
    ASSERT_EQ(::stat((root_ / files[1].rel).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtime, 59);
}

TEST_F(SyncNginx, ImpossibleNamesAndTheOwnNameArePassedOver) {
    // "old" is as long as the manifest's 3 bytes, so the size alone cannot show that the file is
    // stale.
    writeFile(root_ / "a.txt", "old");
    std::vector<std::string> files;
    auto r = sync::analyse(util::Context::background(), engine_, root(), "odd",
                           [&](int, int, std::string_view f) { files.emplace_back(f); });
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->FilesToUpdate.size(), 1u);  // only the real a.txt
    EXPECT_EQ(r->FilesToUpdate[0].RelativePath, "a.txt");
    EXPECT_EQ(r->HashMismatches, 1);
    // tools/velkar does not exist locally either, yet a passed-over entry is not counted as
    // missing.
    EXPECT_EQ(r->MissingFiles, 0);
    EXPECT_EQ(files.size(), 3u);  // passed-over entries still count for progress

    // The downloader fails such an entry without touching a.txt.
    Recorder rec;
    // The explicit length of 7 keeps the NUL and the "x"; built from the bare literal, the string
    // would end at "a.txt" and name the real file.
    std::vector<protocol::FileInfo> list = {{std::string("a.txt\0x", 7), 3, 1, ""}};
    ASSERT_TRUE(sync::download(util::Context::background(), engine_, root(), "odd", list, 1, rec.reporter()));
    EXPECT_EQ(rec.reports().size(), 1u);
    EXPECT_EQ(readFile(root_ / "a.txt"), "old");
    EXPECT_FALSE(exists(root_ / "a.txt.part"));
}

// A ".part" that is already there as something other than a plain file is
// replaced, never written through.
TEST_F(SyncNginx, StrayPartFilesAreReplacedNotFollowed) {
    const auto files = gt3Files();
    TempDir outside;
    writeFile(outside / "victim", "untouched");
    const std::string a = files[4].rel, b = files[5].rel, c = files[6].rel;
    fs::create_directories(fs::path(root_ / a).parent_path());
    fs::create_symlink(outside / "victim", root_ / (a + ".part"));
    // Opening this link to create the file would make "nothing-yet" outside the root, which the
    // check below would find.
    fs::create_symlink(outside / "nothing-yet", root_ / (b + ".part"));  // dangling
    // Opening a FIFO for writing normally waits for a reader, and there is none here: a downloader
    // that opened it would hang instead of failing.
    ASSERT_EQ(::mkfifo((root_ / (c + ".part")).c_str(), 0600), 0);
    std::vector<protocol::FileInfo> list;
    for (const auto& f : {files[4], files[5], files[6]})
        list.push_back({f.rel, static_cast<std::int64_t>(f.content.size()), 0, ""});
    ASSERT_TRUE(sync::download(util::Context::background(), engine_, root(), "GT 3", list, 3));
    EXPECT_EQ(readFile(outside / "victim"), "untouched");
    EXPECT_FALSE(exists(outside / "nothing-yet"));
    for (const auto& f : {files[4], files[5], files[6]}) EXPECT_EQ(readFile(root_ / f.rel), f.content) << f.rel;
    EXPECT_TRUE(findFiles(root_.path(), ".part").empty());
}

TEST_F(SyncNginx, HostileSizesDoNotWrapTheByteCount) {
    const auto files = gt3Files();
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    // Added without a bound, the two sizes would exceed the 64-bit range, and wrapped round they
    // would give -2 and a negative speed. One worker makes the second report follow both files.
    std::vector<protocol::FileInfo> list = {{files[4].rel, huge, 0, ""}, {files[5].rel, huge, 0, ""}};
    Recorder rec;
    ASSERT_TRUE(sync::download(util::Context::background(), engine_, root(), "GT 3", list, 1, rec.reporter()));
    for (const auto& r : rec.reports()) {
        EXPECT_GT(r.speed, 0);
        EXPECT_GE(r.eta, 0);
    }
}

TEST_F(SyncNginx, OnlyFailuresReportZeroSpeed) {
    // Neither name is on the server, so no bytes are ever counted. Speed is then 0, and the
    // remaining time must come out as 0 too, not as a division by that speed.
    std::vector<protocol::FileInfo> list = {{"x1", 10, 0, ""}, {"x2", 10, 0, ""}};
    Recorder rec;
    ASSERT_TRUE(sync::download(util::Context::background(), engine_, root(), "GT 3", list, 2, rec.reporter()));
    for (const auto& r : rec.reports()) {
        EXPECT_EQ(r.speed, 0);
        EXPECT_EQ(r.eta, 0);
    }
}

TEST_F(SyncNginx, HugeParallelismAndDuplicateTargets) {
    const auto files = gt3Files();
    std::vector<protocol::FileInfo> list;
    // 20 rounds of 16 files put each target in the list 20 times, so workers meet on the same file
    // and the same ".part".
    for (int round = 0; round < 20; ++round)
        for (const auto& f : files) list.push_back({f.rel, static_cast<std::int64_t>(f.content.size()), f.mtime, ""});
    // Two spellings of one target as well.
    list.push_back({"many\\f1.dat", 1, 0, ""});
    Recorder rec;
    ASSERT_TRUE(sync::download(util::Context::background(), engine_, root(), "GT 3", list, 10000, rec.reporter()));
    EXPECT_EQ(rec.reports().size(), list.size());
    for (const auto& f : files) EXPECT_EQ(readFile(root_ / f.rel), f.content) << f.rel;
    EXPECT_TRUE(findFiles(root_.path(), ".part").empty());
    EXPECT_EQ(sync::effectiveParallelism(10000, list.size()), sync::kMaxParallelTransfers);
    // Asking for 0 gives the default of 8; asking for 8 with only 3 files gives 3, as more workers
    // would have nothing to do.
    EXPECT_EQ(sync::effectiveParallelism(0, 100), 8);
    EXPECT_EQ(sync::effectiveParallelism(8, 3), 3);
}

TEST_F(SyncNginx, EntriesLeavingTheRootTouchNothing) {
    std::vector<protocol::FileInfo> list = {
        {"../outside.txt", 1, 0, ""},
        {"..\\outside2.txt", 1, 0, ""},
        {"C:\\x", 1, 0, ""},
        {"", 1, 0, ""},
        {"   ", 1, 0, ""},
        {"sub/../../outside3.txt", 1, 0, ""},
    };
    TempDir parent;
    // The root lies one level down, so entries that climb out by one step land in parent, where
    // the listing below finds them. Only the root itself may remain, without even an empty "sub"
    // in it.
    const std::string root = parent / "root";
    fs::create_directories(root);
    Recorder rec;
    ASSERT_TRUE(sync::download(util::Context::background(), engine_, root, "GT 3", list, 4, rec.reporter()));
    EXPECT_EQ(rec.reports().size(), list.size());
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(parent.path())) left.push_back(e.path().string());
    EXPECT_EQ(left, std::vector<std::string>{root});
}

TEST_F(SyncNginx, CancelledBatchReturnsTheContextError) {
    auto ctx = util::Context::background().withCancel();
    const auto files = gt3Files();
    std::vector<protocol::FileInfo> list;
    for (int i = 0; i < 5; ++i) list.push_back({files[4 + i].rel, 1, 0, ""});
    Recorder rec;
    int calls = 0;
    // With one worker the callback runs for one file at a time, so calls needs no lock. The cancel
    // comes during the second report; no third may follow, and the third file, files[6], must not
    // appear.
    auto st = sync::download(ctx, engine_, root(), "GT 3", list, 1, {.onFile = [&](const sync::FileReport&) {
                                 if (++calls == 2) ctx.cancel();
                             }});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "context canceled");
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(exists(root_ / files[6].rel));

    // An empty list succeeds without a report.
    EXPECT_TRUE(sync::download(ctx, engine_, root(), "GT 3", {}, 1, rec.reporter()));
    EXPECT_TRUE(rec.reports().empty());
}

// A large manifest of the wrong shape fails on its shape; one past the size
// cap fails there, before it is parsed.
TEST_F(SyncNginx, HugeManifestOfTheWrongShapeFails) {
    // The two sizes lie on either side of the 64 MiB cap. Both texts are valid JSON, an object
    // where a list is expected, so the smaller one gets as far as the check of its shape.
    for (int mib : {60, 200}) {
        {
            // The inner block closes the stream, and so writes out the file, before the analysis
            // asks for it.
            std::ofstream out(*docroot_ / "file_list/huge.json", std::ios::binary);
            out << R"({"a":")";
            std::string block(1 << 20, 'x');
            for (int i = 0; i < mib; ++i) out << block;
            out << R"("})";
        }
        auto r = sync::analyse(util::Context::background(), engine_, root(), "huge");
        // Removed before the first ASSERT, because the docroot is shared and an early return would
        // leave the file there for other tests.
        fs::remove(*docroot_ / "file_list/huge.json");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), mib < 64 ? "unbekanntes JSON-Format von " + base() + "/file_list/huge.json"
                                             : std::string("read body: body larger than 64 MiB once decoded"))
            << mib;
    }
}

TEST_F(SyncNginx, CancelDuringComparisonGivesNoResult) {
    auto ctx = util::Context::background().withCancel();
    int seen = 0;
    // Cancelled from its own progress callback at the second of 16 files. A third call would raise
    // seen to 3, and a partial result would pass for a complete one, so an error is expected.
    auto r = sync::analyse(ctx, engine_, root(), "GT 3", [&](int done, int, std::string_view) {
        seen = done;
        if (done == 2) ctx.cancel();
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "context canceled");
    EXPECT_EQ(seen, 2);
}
