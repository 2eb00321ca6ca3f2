// A series synchronised end to end through the real executable: list,
// analyse, download with progress on /ws, analyse again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "support/page_socket.hpp"
#include "support/sync_fixture.hpp"
#include "support/velkar_process.hpp"

namespace json = boost::json;
using namespace velkar::test;

namespace {

std::vector<SeriesFile> seriesFiles() {
    std::vector<SeriesFile> files;
    for (int i = 0; i < 9; ++i)
        files.push_back({"cars/car " + std::to_string(i) + "/data.acd", std::string(3000 + i * 1111, char('A' + i)),
                         1690000000.0 + i * 3600 + 0.75});
    files.push_back({"velkar", "own name, passed over", 1});
    return files;
}

class SyncEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(docroot_ / "list_projects", R"({"GT 3":{"name":"GT 3"},"Drift":"Drift"})");
        writeSeries(docroot_.path(), "GT 3", seriesFiles());
        nginx_ = std::make_unique<NginxServer>(docroot_.path());
        ASSERT_TRUE(nginx_->ok());
        proc_ = std::make_unique<VelkarProcess>(Launch{.env = {{"VELKAR_SYNC_URL", nginx_->baseURL()}}});
        ASSERT_TRUE(proc_->waitReady());
        writeFile(root_ / "AssettoCorsa.exe", "");
    }

    std::optional<HttpAnswer> post(const std::string& target, const std::string& body = {},
                                   std::optional<std::string> root = std::nullopt) {
        std::vector<std::pair<std::string, std::string>> h;
        h.emplace_back("X-Assetto-Root", root ? *root : root_.path());
        h.emplace_back("Content-Type", "application/json");
        return http(proc_->port(), "POST", target, h, body);
    }

    TempDir docroot_, root_;
    std::unique_ptr<NginxServer> nginx_;
    std::unique_ptr<VelkarProcess> proc_;
};

}  // namespace

TEST_F(SyncEndToEnd, ListAnalyseDownloadAnalyse) {
    auto list = http(proc_->port(), "GET", "/api/list_projects");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    EXPECT_EQ(list->header("content-type"), "text/plain; charset=utf-8");
    auto names = json::parse(list->body).as_array();
    std::set<std::string> unique;
    for (const auto& n : names) unique.insert(std::string(n.as_string()));
    EXPECT_EQ(unique, (std::set<std::string>{"GT 3", "Drift", "name"}));

    auto first = post("/api/analyse/GT%203");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    EXPECT_EQ(first->header("content-type"), "application/json; charset=utf-8");
    auto result = json::parse(first->body).as_object();
    const auto& toUpdate = result.at("files_to_update").as_array();
    const std::size_t n = seriesFiles().size() - 1;  // the own name is passed over
    ASSERT_EQ(toUpdate.size(), n);
    EXPECT_EQ(result.at("missing_files").as_int64(), static_cast<std::int64_t>(n));

    // Progress of the download reaches a connected page.
    PageSocket page(proc_->port(), {.readTimeout = std::chrono::seconds(15)});

    auto dl = post("/api/download/GT%203?parallel=4", json::serialize(toUpdate));
    ASSERT_TRUE(dl);
    EXPECT_EQ(dl->status, 204) << dl->body;
    EXPECT_TRUE(dl->body.empty());

    // Every page hears that a page's synchronisation started, then each
    // file, then how it ended.
    auto started = page.read();
    ASSERT_TRUE(started);
    EXPECT_EQ(json::parse(*started).at("State"), "started") << *started;
    EXPECT_EQ(json::parse(*started).at("Files").as_int64(), static_cast<std::int64_t>(n)) << *started;
    std::set<std::int64_t> dones;
    for (std::size_t i = 0; i < n; ++i) {
        auto raw = page.read();
        ASSERT_TRUE(raw) << "message " << i;
        auto msg = json::parse(*raw).as_object();
        ASSERT_FALSE(msg.contains("phase")) << json::serialize(msg);
        EXPECT_EQ(msg.at("Total").as_int64(), static_cast<std::int64_t>(n));
        EXPECT_EQ(msg.at("ETA").as_int64() % 1000000000, 0);
        dones.insert(msg.at("Done").as_int64());
    }
    EXPECT_EQ(dones.size(), n);
    EXPECT_EQ(*dones.begin(), 1);
    EXPECT_EQ(*dones.rbegin(), static_cast<std::int64_t>(n));
    auto ended = page.read();
    ASSERT_TRUE(ended);
    const auto record = json::parse(*ended).at("Record");
    EXPECT_EQ(record.at("result"), "updated") << *ended;
    EXPECT_EQ(record.at("mode"), "page");
    EXPECT_EQ(record.at("files_updated").as_int64(), static_cast<std::int64_t>(n));
    EXPECT_EQ(record.at("files_left").as_int64(), 0);

    for (const auto& f : seriesFiles()) {
        std::string local = root_ / f.rel;
        if (f.rel == "velkar") {
            EXPECT_FALSE(exists(local));
            continue;
        }
        struct stat sb {};
        ASSERT_EQ(::stat(local.c_str(), &sb), 0) << f.rel;
        EXPECT_EQ(sb.st_mtime, static_cast<time_t>(f.mtime)) << f.rel;
        EXPECT_EQ(readFile(local), f.content) << f.rel;
    }
    EXPECT_TRUE(findFiles(root_.path(), ".part").empty());

    auto second = post("/api/analyse/GT%203");
    ASSERT_TRUE(second);
    auto again = json::parse(second->body).as_object();
    EXPECT_TRUE(again.at("files_to_update").as_array().empty());
    EXPECT_EQ(again.at("files_skipped").as_array().size(), n);
    EXPECT_EQ(again.at("total_bytes_needed").as_int64(), 0);

    // The header stood in for the root; nothing of it was saved.
    EXPECT_EQ(readFile(proc_->configDir() + "/config.json").find(root_.path()), std::string::npos);
}

TEST_F(SyncEndToEnd, ChecksInOrderWithTheirAnswers) {
    const std::string notConfigured =
        "AssettoCorsa root ist nicht konfiguriert. Bitte wähle die AssettoCorsa.exe in den Einstellungen (Native "
        "Dialog).\n";
    const std::string notADir = "AssettoCorsa root existiert nicht oder ist kein Verzeichnis\n";
    struct Case {
        std::string target, body, root;
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {"/api/analyse/GT%203", "", "   ", 400, notConfigured},
        {"/api/analyse/GT%203", "", root_ / "AssettoCorsa.exe", 400, notADir},
        {"/api/analyse/GT%203", "", root_ / "nope", 400, notADir},
        {"/api/download/GT%203", "{broken", "  ", 400, notConfigured},
        {"/api/download/GT%203", "{broken", root_ / "nope", 400, notADir},
        {"/api/download/GT%203", "", root_.path(), 400, "invalid json\n"},
        {"/api/download/GT%203", "{}", root_.path(), 400, "invalid json\n"},
        {"/api/download/GT%203", R"([{"relative_path":"a","size":"1"}])", root_.path(), 400, "invalid json\n"},
        {"/api/download/GT%203", "[]", root_.path(), 204, ""},
        {"/api/download/GT%203", "null", root_.path(), 204, ""},
        {"/api/analyse/unknown", "", root_.path(), 502, "server returned 404 Not Found: "},
    };
    for (const auto& c : cases) {
        auto a = post(c.target, c.body, c.root);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status) << c.target << " " << c.body;
        if (c.status == 502) {
            EXPECT_TRUE(a->body.starts_with(c.answer)) << a->body;
        } else {
            EXPECT_EQ(a->body, c.answer) << c.target << " " << c.body;
        }
    }

    // Entries that leave the root are failed one by one; the answer counts
    // them and names the first, so the page never reports such a batch as
    // complete.
    auto escape = post("/api/download/GT%203?parallel=1",
                       R"([{"relative_path":"../../escape.txt","size":1},{"relative_path":"/etc/passwd"}])");
    ASSERT_TRUE(escape);
    EXPECT_EQ(escape->status, 502);
    EXPECT_TRUE(escape->body.starts_with("2 von 2 Dateien fehlgeschlagen, zuerst ../../escape.txt: Pfad liegt "))
        << escape->body;
    EXPECT_FALSE(exists(root_ / "../escape.txt"));

    // A NUL in a path leaves the root too: the file it would cut short to
    // ("cars/car 0/data.acd" exists on the server) is neither written nor
    // replaced, and no ".part" is left.
    writeFile(root_ / "cars/car 0/data.acd", "mine");
    auto nul = post("/api/download/GT%203", R"([{"relative_path":"cars/car 0/data.acd\u0000x","size":1}])");
    ASSERT_TRUE(nul);
    EXPECT_EQ(nul->status, 502);
    EXPECT_EQ(readFile(root_ / "cars/car 0/data.acd"), "mine");
    EXPECT_TRUE(findFiles(root_.path(), ".part").empty());
}

TEST_F(SyncEndToEnd, UnreachableSyncServerIsBadGateway) {
    nginx_.reset();
    auto list = http(proc_->port(), "GET", "/api/list_projects");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 502);
    auto a = post("/api/analyse/GT%203");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 502);
    EXPECT_TRUE(a->body.starts_with("http request failed: ")) << a->body;
}

TEST_F(SyncEndToEnd, ASlowPageGetsTheLastAnalysisMessageInOrder) {
    // 5000 entries, none present: the analysis runs at full speed while the
    // page takes 1 ms per message. Long names and a small receive buffer keep
    // the messages in Velkar's queue rather than in the sockets. (The page
    // keeps reading throughout: one that read nothing for the whole analysis
    // would be closed as stalled on a slow enough machine, by design.)
    std::vector<SeriesFile> files;
    std::string deep = "big";
    for (int i = 0; i < 10; ++i) deep += "/" + std::string(200, 'n');
    for (int i = 0; i < 5000; ++i) files.push_back({deep + "/f" + std::to_string(i), "x"});
    writeFile(docroot_ / "file_list/Big.json", typedManifest(files));

    PageSocket ws(proc_->port(), {.receiveBuffer = 4096});

    std::vector<std::int64_t> dones;
    std::atomic<std::int64_t> last{0};
    std::thread page([&] {
        for (;;) {
            auto raw = ws.read();
            if (!raw) return;
            auto msg = json::parse(*raw).as_object();
            if (msg.at("Total").as_int64() != 5000 || msg.at("phase").as_string() != "analysis") return;
            dones.push_back(msg.at("Done").as_int64());
            last = dones.back();
            if (dones.back() == 5000) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto a = post("/api/analyse/Big");
    // Once the answer is in, the last message is on its way: a page still
    // waiting for it a minute later never gets it.
    for (int i = 0; i < 1200 && last != 5000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ws.shutdown();
    page.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    ASSERT_FALSE(dones.empty());
    EXPECT_EQ(dones.back(), 5000);
    EXPECT_TRUE(std::is_sorted(dones.begin(), dones.end(), std::less_equal<>())) << "out of order";
}
