// velkar-publish end to end: a published tree served by nginx with the shipped
// server block, synchronised by the real executable; incremental re-publish;
// sources the publisher must refuse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <set>

#include "support/sync_fixture.hpp"
#include "support/velkar_process.hpp"
#include "sync/body_decoder.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace velkar::test;

namespace {

struct PublishRun {
    int status = -1;
    std::string out, err;
};

// Runs velkar-publish; asUser runs it as that user id (root reads everything,
// so unreadable files need another user).
PublishRun publish(const std::string& source, const std::string& out, int asUser = -1) {
    Launch launch{.args = {source, out}, .program = publisherBinary()};
    if (asUser >= 0)
        launch.runner = {"setpriv", "--reuid=" + std::to_string(asUser), "--regid=" + std::to_string(asUser),
                         "--clear-groups"};
    VelkarProcess p(std::move(launch));
    PublishRun r;
    r.status = p.wait(std::chrono::seconds(120));
    r.out = p.output();
    r.err = p.log();
    return r;
}

// The shipped server block, pointed at docroot on a loopback port.
std::function<std::string(int)> shippedSite(const std::string& docroot) {
    return [docroot](int port) {
        std::string conf = readFile(sourceDir() + "/tools/nginx/velkar-sync.conf");
        auto replace = [&](const std::string& from, const std::string& to) {
            auto at = conf.find(from);
            if (at == std::string::npos) throw std::runtime_error("velkar-sync.conf lacks " + from);
            conf.replace(at, from.size(), to);
        };
        replace("listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";");
        replace("listen [::]:80;", "");
        replace("root /srv/velkar-sync;", "root " + docroot + ";");
        return conf;
    };
}

std::string decode(velkar::sync::BodyDecoder::Kind kind, const std::string& body) {
    std::string out;
    velkar::sync::BodyDecoder dec(kind, [&](const char* p, std::size_t n) -> velkar::util::Status {
        out.append(p, n);
        return {};
    });
    EXPECT_TRUE(dec.feed(body.data(), body.size()));
    EXPECT_TRUE(dec.finish());
    return out;
}

std::string noise(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    return s;
}

void setMTime(const std::string& path, time_t sec) {
    timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

time_t mtimeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtime;
}

std::map<std::string, std::string> hashesByPath(const std::string& manifest) {
    std::map<std::string, std::string> out;
    const json::value entries = json::parse(manifest);
    for (const auto& e : entries.as_array())
        out[std::string(e.at("relative_path").as_string())] = std::string(e.at("hash").as_string());
    return out;
}

std::set<std::string> pathsOf(const json::array& entries) {
    std::set<std::string> out;
    for (const auto& e : entries) out.insert(std::string(e.at("relative_path").as_string()));
    return out;
}

}  // namespace

TEST(Publish, ServedByNginxSynchronisedByVelkarThenRepublishedIncrementally) {
    TempDir src, out, root;
    const std::map<std::string, std::string> gt3 = {
        {"content/cars/a b/a b.kn5", noise(300000, 1)},
        {"content/cars/a b/data.acd", noise(5000, 2)},
        {"content/tracks/ring/100% grip.ini", "[SURFACE]\nFRICTION=1\n"},
        {"content/tracks/ring/ui/ui_track.json", R"({"name":"Ring <&>"})"},
        {"readme.txt", ""},
    };
    for (const auto& [rel, content] : gt3) writeFile(src / ("GT 3/" + rel), content);
    writeFile(src / "Solo/content/cars/solo/solo.kn5", noise(4000, 3));
    setMTime(src / "GT 3/content/cars/a b/data.acd", 1690000000);

    PublishRun first = publish(src.path(), out.path());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("hashed 6 files"), std::string::npos) << first.out;

    NginxServer nginx(out.path(), shippedSite(out.path()));
    ASSERT_TRUE(nginx.ok()) << nginx.errorLog();
    const int nport = std::stoi(nginx.baseURL().substr(nginx.baseURL().rfind(':') + 1));

    // The three requests of the protocol, as the shipped block answers them.
    auto list = http(nport, "GET", "/list_projects");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    EXPECT_EQ(list->body, R"(["GT 3","Solo"])");
    EXPECT_EQ(list->header("content-type"), "application/json; charset=utf-8");
    const std::string manifest = readFile(out / "file_list/GT 3.json");
    for (auto [accept, encoding, kind] : {std::tuple{"gzip, br", "br", velkar::sync::BodyDecoder::Kind::Brotli},
                                          std::tuple{"gzip", "gzip", velkar::sync::BodyDecoder::Kind::Gzip},
                                          std::tuple{"", "", velkar::sync::BodyDecoder::Kind::Identity}}) {
        std::vector<std::pair<std::string, std::string>> h;
        if (*accept) h.emplace_back("Accept-Encoding", accept);
        auto m = http(nport, "GET", "/file_list/GT%203.json", h);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->status, 200) << accept;
        EXPECT_EQ(m->header("content-encoding"), encoding) << accept;
        EXPECT_EQ(decode(kind, m->body), manifest) << accept;
    }
    EXPECT_EQ(http(nport, "GET", "/download_file/GT%203/content/tracks/ring/100%25%20grip.ini")->body,
              gt3.at("content/tracks/ring/100% grip.ini"));
    EXPECT_EQ(http(nport, "GET", "/.velkar-publish-digests")->status, 404);

    // A player synchronises the series through Velkar.
    VelkarProcess velkar({.env = {{"VELKAR_SYNC_URL", nginx.baseURL()}}});
    ASSERT_TRUE(velkar.waitReady());
    writeFile(root / "AssettoCorsa.exe", "");
    auto post = [&](const std::string& target, const std::string& body = {}) {
        return http(velkar.port(), "POST", target,
                    {{"X-Assetto-Root", root.path()}, {"Content-Type", "application/json"}}, body);
    };
    auto analysis = post("/api/analyse/GT%203");
    ASSERT_TRUE(analysis);
    ASSERT_EQ(analysis->status, 200) << analysis->body;
    auto todo = json::parse(analysis->body).as_object();
    EXPECT_EQ(todo.at("missing_files").as_int64(), 5);
    auto done = post("/api/download/GT%203?parallel=4", json::serialize(todo.at("files_to_update")));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 204) << done->body;
    for (const auto& [rel, content] : gt3) EXPECT_EQ(readFile(root / rel), content) << rel;
    EXPECT_EQ(mtimeOf(root / "content/cars/a b/data.acd"), 1690000000);

    // One file changes, one goes away, and one is overwritten in place with
    // its size and time kept: a publisher that read it again would notice.
    writeFile(src / "GT 3/content/cars/a b/data.acd", noise(5000, 4));
    fs::remove(src / "GT 3/readme.txt");
    const std::string soloPath = src / "Solo/content/cars/solo/solo.kn5";
    struct stat soloStat {};
    ASSERT_EQ(::stat(soloPath.c_str(), &soloStat), 0);
    {
        int fd = ::open(soloPath.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::string other = noise(4000, 5);
        ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
        ::close(fd);
    }
    const timespec keep[2] = {soloStat.st_atim, soloStat.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, soloPath.c_str(), keep, 0), 0);
    const auto soloBefore = hashesByPath(readFile(out / "file_list/Solo.json"));

    PublishRun second = publish(src.path(), out.path());
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("hashed 1 files"), std::string::npos) << second.out;
    EXPECT_EQ(hashesByPath(readFile(out / "file_list/Solo.json")), soloBefore);
    auto now = hashesByPath(readFile(out / "file_list/GT 3.json"));
    EXPECT_FALSE(now.contains("readme.txt"));
    EXPECT_FALSE(exists(out / "download_file/GT 3/readme.txt"));
    EXPECT_EQ(now.at("content/cars/a b/data.acd"), sha256Hex(noise(5000, 4)));
    EXPECT_EQ(decode(velkar::sync::BodyDecoder::Kind::Brotli, readFile(out / "file_list/GT 3.json.br")),
              readFile(out / "file_list/GT 3.json"));

    auto again = post("/api/analyse/GT%203");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200) << again->body;
    auto result = json::parse(again->body).as_object();
    EXPECT_EQ(pathsOf(result.at("files_to_update").as_array()), std::set<std::string>{"content/cars/a b/data.acd"});
    EXPECT_EQ(result.at("hash_mismatches").as_int64(), 1);
    EXPECT_EQ(result.at("missing_files").as_int64(), 0);
}

TEST(Publish, RefusesBadSourcesAndLeavesThePublishedTreeAsItWas) {
    struct Case {
        const char* name;
        std::function<void(const TempDir& src)> spoil;
        const char* expected;
        int asUser = -1;
    };
    const std::vector<Case> cases = {
        {"symlink to a folder above",
         [](const TempDir& s) { fs::create_directory_symlink("../..", s / "GT3/cars/up"); }, "symbolic link loop"},
        {"symlink to itself", [](const TempDir& s) { fs::create_symlink("self", s / "GT3/self"); },
         "symbolic link loop"},
        {"broken symlink", [](const TempDir& s) { fs::create_symlink("gone", s / "GT3/gone.kn5"); },
         "broken symbolic link"},
        {"newline in a name", [](const TempDir& s) { writeFile(s / "GT3/bad\nname.ini", "x"); }, "control character"},
        {"backslash in a name", [](const TempDir& s) { writeFile(s / "GT3/a\\b.ini", "x"); }, "'\\'"},
        {"reserved device name", [](const TempDir& s) { writeFile(s / "GT3/cars/aux.txt", "x"); },
         "reserved for a device"},
        {"names differing in case", [](const TempDir& s) { writeFile(s / "GT3/Cars/x.kn5", "x"); },
         "differ only in letter case"},
        {"named pipe", [](const TempDir& s) { ::mkfifo((s / "GT3/pipe").c_str(), 0644); }, "not a regular file"},
        {"unreadable file",
         [](const TempDir& s) {
             writeFile(s / "GT3/secret.kn5", "x");
             ::chmod((s / "GT3/secret.kn5").c_str(), 0);
         },
         "ermission denied", 65534},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir src, parent;
        const std::string out = parent / "tree";
        writeFile(src / "GT3/cars/x.kn5", "car");
        if (c.asUser >= 0) {
            // The other user must reach everything but the spoilt file.
            for (const std::string& d : {src.path(), parent.path()}) ::chmod(d.c_str(), 0777);
            for (auto& e : fs::recursive_directory_iterator(src.path()))
                ::chmod(e.path().c_str(), e.is_directory() ? 0777 : 0666);
        }
        PublishRun good = publish(src.path(), out, c.asUser);
        ASSERT_EQ(good.status, 0) << good.err;
        const std::string list = readFile(out + "/list_projects"), manifest = readFile(out + "/file_list/GT3.json");

        c.spoil(src);
        PublishRun bad = publish(src.path(), out, c.asUser);
        EXPECT_EQ(bad.status, 1);
        EXPECT_NE(bad.err.find(c.expected), std::string::npos) << bad.err;
        EXPECT_EQ(readFile(out + "/list_projects"), list);
        EXPECT_EQ(readFile(out + "/file_list/GT3.json"), manifest);
    }
}

TEST(Publish, RefusesOverlappingFoldersAndPassesOverEmptySeries) {
    TempDir src;
    writeFile(src / "GT3/cars/x.kn5", "car");
    fs::create_directories(src / "Empty/cars");

    PublishRun inside = publish(src.path(), src / "GT3/out");
    EXPECT_EQ(inside.status, 1);
    EXPECT_NE(inside.err.find("lies inside the source folder"), std::string::npos) << inside.err;
    EXPECT_FALSE(exists(src / "GT3/out"));
    PublishRun around = publish(src / "GT3", src.path());
    EXPECT_EQ(around.status, 1);
    EXPECT_NE(around.err.find("lies inside the output folder"), std::string::npos) << around.err;
    EXPECT_EQ(publish(src / "missing", src / "../out").status, 1);

    TempDir out;
    PublishRun ok = publish(src.path(), out.path());
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.err.find("series Empty has no files"), std::string::npos) << ok.err;
    EXPECT_EQ(readFile(out / "list_projects"), R"(["GT3"])");
    EXPECT_FALSE(exists(out / "file_list/Empty.json"));

    // A series that leaves the source leaves the tree.
    fs::rename(src / "GT3", src / "GT4");
    ASSERT_EQ(publish(src.path(), out.path()).status, 0);
    EXPECT_EQ(readFile(out / "list_projects"), R"(["GT4"])");
    EXPECT_FALSE(exists(out / "file_list/GT3.json"));
    EXPECT_FALSE(exists(out / "download_file/GT3"));
    EXPECT_EQ(readFile(out / "download_file/GT4/cars/x.kn5"), "car");
}
