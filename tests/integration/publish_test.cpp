// velkar-publish end to end: a published tree served by nginx with the shipped
// server block, synchronised by the real executable; incremental re-publish;
// sources the publisher must refuse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "support/sync_fixture.hpp"
#include "support/velkar_process.hpp"
#include "protocol/layout.hpp"
#include "protocol/block_index.hpp"
#include "sync/detail/body_decoder.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace velkar::test;

namespace {

// What one run left behind. status is -1 when the program did not end in time, so a check for exit
// code 0, 1 or 2 fails on a hang; err holds the log, where the tests look for refusals and
// warnings.
struct PublishRun {
    int status = -1;
    std::string out, err;
};

// Waits for the end before it collects output and log, so both texts are those of a run that is
// over. After 120 seconds it gives up waiting and status shows it.
PublishRun run(Launch launch) {
    VelkarProcess p(std::move(launch));
    PublishRun r;
    r.status = p.wait(std::chrono::seconds(120));
    r.out = p.output();
    r.err = p.log();
    return r;
}

// The command line is options first, then SOURCE, then OUT. The vector is taken by value because
// the two folders are appended to it; an option with a value must bring that value as the next
// element, or the source folder would land in its place.
Launch publishLaunch(const std::string& source, const std::string& out, std::vector<std::string> options = {}) {
    options.push_back(source);
    options.push_back(out);
    return Launch{.args = std::move(options), .program = publisherBinary()};
}

// Runs velkar-publish; asUser runs it as that user id (root reads everything,
// so unreadable files need another user).
PublishRun publish(const std::string& source, const std::string& out, int asUser = -1) {
    Launch launch = publishLaunch(source, out);
    if (asUser >= 0)
        launch.runner = {"setpriv", "--reuid=" + std::to_string(asUser), "--regid=" + std::to_string(asUser),
                         "--clear-groups"};
    return run(std::move(launch));
}

// Sends the whole body through the decoder in one piece and gathers what its sink receives. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value; after a
// failure the caller still gets the bytes decoded so far.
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

// Sets access and modification time to a whole second. ASSERT leaves only this helper, so on
// failure the calling test is marked as failed but runs on.
void setMTime(const std::string& path, time_t sec) {
    timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// The struct starts zeroed and the result of stat is not looked at: a missing file gives 0, which
// matches no time stamp the tests set.
time_t mtimeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtime;
}

// Turns a manifest into path to digest, so that tests can compare entries whatever their order.
// Text that is no JSON, or an entry without one of the two fields, throws and so fails the test; a
// path listed twice would keep its later digest.
std::map<std::string, std::string> hashesByPath(const std::string& manifest) {
    std::map<std::string, std::string> out;
    // Kept in a variable of its own: the loop walks a reference into it, which would dangle if the
    // parsed value were a temporary.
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

// One source goes through three publishes while the same nginx and the same client root stay in
// use. First everything is new, then a few files change, then nothing does; the client's two
// analyses show what each state means for a player. Later steps rely on files and time stamps left
// by the earlier ones.
TEST(Publish, ServedByNginxSynchronisedByVelkarThenRepublishedIncrementally) {
    TempDir src, out, root;
    // The names and contents hit the places where escaping goes wrong: blanks, a percent sign that
    // must become %25 in a URL, markup characters inside a file, and a file with no bytes at all.
    const std::map<std::string, std::string> gt3 = {
        {"content/cars/a b/a b.kn5", noise(300000, 1)},
        {"content/cars/a b/data.acd", noise(5000, 2)},
        {"content/tracks/ring/100% grip.ini", "[SURFACE]\nFRICTION=1\n"},
        {"content/tracks/ring/ui/ui_track.json", R"({"name":"Ring <&>"})"},
        {"readme.txt", ""},
    };
    for (const auto& [rel, content] : gt3) writeFile(src / ("GT 3/" + rel), content);
    writeFile(src / "Solo/content/cars/solo/solo.kn5", noise(4000, 3));
    // Settled files, whose digests the publisher may remember; one file is
    // written just before the publish and stays fresh.
    for (const auto& e : fs::recursive_directory_iterator(src.path()))
        if (e.is_regular_file()) setMTime(e.path().string(), 1690000000);
    const std::string freshPath = src / "Solo/content/cars/solo/fresh.ini";
    writeFile(freshPath, "[FRESH]\nA=1\n");

    PublishRun first = publish(src.path(), out.path());
    ASSERT_EQ(first.status, 0) << first.err;
    // Five files of GT 3 and two of Solo, the settled solo.kn5 and the fresh fresh.ini: no digest
    // is remembered yet, so all 7 are read.
    EXPECT_NE(first.out.find("hashed 7 files"), std::string::npos) << first.out;

    NginxServer nginx(out.path(), shippedSite(out.path()));
    ASSERT_TRUE(nginx.ok()) << nginx.errorLog();
    // The port is what follows the last colon; the first colon belongs to the scheme.
    const int nport = std::stoi(nginx.baseURL().substr(nginx.baseURL().rfind(':') + 1));

    // The three requests of the protocol, as the shipped block answers them.
    auto list = http(nport, "GET", "/list_projects");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    EXPECT_EQ(list->body, R"(["GT 3","Solo"])");
    EXPECT_EQ(list->header("content-type"), "application/json; charset=utf-8");
    // The plain manifest on disk is the reference: whatever encoding the server picks below, the
    // decoded body must equal these bytes.
    const std::string manifest = readFile(out / "file_list/GT 3.json");
    for (auto [accept, encoding, kind] : {std::tuple{"gzip, br", "br", velkar::sync::BodyDecoder::Kind::Brotli},
                                          std::tuple{"gzip", "gzip", velkar::sync::BodyDecoder::Kind::Gzip},
                                          std::tuple{"", "", velkar::sync::BodyDecoder::Kind::Identity}}) {
        std::vector<std::pair<std::string, std::string>> h;
        // An empty accept string means that no Accept-Encoding header is sent at all, which is not
        // the same request as a header with an empty value.
        if (*accept) h.emplace_back("Accept-Encoding", accept);
        auto m = http(nport, "GET", "/file_list/GT%203.json", h);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->status, 200) << accept;
        EXPECT_EQ(m->header("content-encoding"), encoding) << accept;
        EXPECT_EQ(decode(kind, m->body), manifest) << accept;
    }
    EXPECT_EQ(http(nport, "GET", "/download_file/GT%203/content/tracks/ring/100%25%20grip.ini")->body,
              gt3.at("content/tracks/ring/100% grip.ini"));
    // The publisher keeps its remembered digests at the top of the output folder, inside the tree
    // that nginx serves from, so the site must hide them.
    EXPECT_EQ(http(nport, "GET", "/.velkar-publish-digests")->status, 404);

    // What a cache in front may keep: files by digest and block indexes for
    // good, the small files for seconds, files by path only after asking.
    const std::string kept = "public, max-age=31536000, immutable";
    const std::string ini = gt3.at("content/tracks/ring/100% grip.ini");
    const std::string kn5 = gt3.at("content/cars/a b/a b.kn5");
    // One request and what its answer must carry. body is compared only for a 200 answer with the
    // long-lived cache header; the rows that leave it out are checked for status and header alone.
    struct Cached {
        std::string path;
        int status;
        std::string cacheControl;
        std::string body = {};
    };
    const Cached cached[] = {
        {"/list_projects", 200, "public, max-age=10"},
        {"/file_list/GT%203.json", 200, "public, max-age=10"},
        {"/download_file/GT%203/readme.txt", 200, "no-cache"},
        {"/by_hash/" + sha256Hex(ini), 200, kept, ini},
        {"/by_hash/" + sha256Hex(kn5), 200, kept, kn5},
        {"/by_hash/" + sha256Hex(""), 200, kept, ""},
        // Block indexes are named by digest too (none here: the files are small).
        {"/block_index/GT%203/" + sha256Hex(kn5) + ".vbi2.gz", 404, ""},
        // Not there (yet): nothing tells a cache to keep the 404.
        {"/by_hash/" + sha256Hex("not published"), 404, ""},
    };
    for (const auto& c : cached) {
        auto r = http(nport, "GET", c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(r->header("cache-control"), c.cacheControl) << c.path;
        if (c.status == 200 && c.cacheControl == kept) {
            EXPECT_EQ(r->body, c.body) << c.path;
        }
    }

    // A player synchronises the series through Velkar.
    VelkarProcess velkar({.env = {{"VELKAR_SYNC_URL", nginx.baseURL()}}});
    ASSERT_TRUE(velkar.waitReady());
    writeFile(root / "AssettoCorsa.exe", "");
    // Every call names the game folder in a header, so the client needs no stored configuration
    // for it.
    auto post = [&](const std::string& target, const std::string& body = {}) {
        return http(velkar.port(), "POST", target,
                    {{"X-Assetto-Root", root.path()}, {"Content-Type", "application/json"}}, body);
    };
    auto analysis = post("/api/analyse/GT%203");
    ASSERT_TRUE(analysis);
    ASSERT_EQ(analysis->status, 200) << analysis->body;
    auto todo = json::parse(analysis->body).as_object();
    // The root holds only the empty executable, so each of the five files of GT 3 is missing, the
    // empty readme.txt included.
    EXPECT_EQ(todo.at("missing_files").as_int64(), 5);
    // The list from the analysis goes back unchanged as the body of the download request: the
    // second call fetches what the first one found.
    auto done = post("/api/download/GT%203?parallel=4", json::serialize(todo.at("files_to_update")));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 204) << done->body;
    for (const auto& [rel, content] : gt3) EXPECT_EQ(readFile(root / rel), content) << rel;
    // The source's time stamp travels with the file: the download sets the 1690000000 given to
    // data.acd before the publish, not the time of the transfer.
    EXPECT_EQ(mtimeOf(root / "content/cars/a b/data.acd"), 1690000000);

    // One file changes, one goes away, and two are overwritten in place with
    // their size and time kept. The remembered digest of the settled one is
    // trusted: a publisher that read it again would notice. The fresh one
    // may have changed within its time stamp's tick, so it is read again.
    writeFile(src / "GT 3/content/cars/a b/data.acd", noise(5000, 4));
    fs::remove(src / "GT 3/readme.txt");
    // Changes the bytes of a file so that its size, access time and modification time say nothing
    // happened. The file is opened without O_TRUNC and written from offset 0, which needs new
    // content of exactly the old length; the times are read before the write and put back after
    // it.
    auto overwriteKeepingStamp = [](const std::string& path, const std::string& bytes) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        ASSERT_EQ(st.st_size, static_cast<off_t>(bytes.size()));
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        const timespec keep[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), keep, 0), 0);
    };
    const std::string soloPath = src / "Solo/content/cars/solo/solo.kn5";
    overwriteKeepingStamp(soloPath, noise(4000, 5));
    overwriteKeepingStamp(freshPath, "[FRESH]\nA=2\n");
    // Taken before the second publish, since that publish replaces the manifest it reads.
    const auto soloBefore = hashesByPath(readFile(out / "file_list/Solo.json"));

    PublishRun second = publish(src.path(), out.path());
    ASSERT_EQ(second.status, 0) << second.err;
    // The two are data.acd, which has new content, and fresh.ini, whose remembered digest does not
    // count. solo.kn5 was overwritten too but is not among them, and the three other files of GT 3
    // did not change.
    EXPECT_NE(second.out.find("hashed 2 files"), std::string::npos) << second.out;
    auto soloNow = hashesByPath(readFile(out / "file_list/Solo.json"));
    // The manifest still carries the digest of the bytes that were overwritten: this is what shows
    // that the publisher went by size and time and did not read the file.
    EXPECT_EQ(soloNow.at("content/cars/solo/solo.kn5"), soloBefore.at("content/cars/solo/solo.kn5"));
    EXPECT_EQ(soloNow.at("content/cars/solo/fresh.ini"), sha256Hex("[FRESH]\nA=2\n"));
    auto now = hashesByPath(readFile(out / "file_list/GT 3.json"));
    EXPECT_FALSE(now.contains("readme.txt"));
    EXPECT_FALSE(exists(out / "download_file/GT 3/readme.txt"));
    EXPECT_EQ(now.at("content/cars/a b/data.acd"), sha256Hex(noise(5000, 4)));
    // The compressed copy beside the manifest has to be renewed together with it, or players who
    // accept Brotli would get the old list.
    EXPECT_EQ(decode(velkar::sync::BodyDecoder::Kind::Brotli, readFile(out / "file_list/GT 3.json.br")),
              readFile(out / "file_list/GT 3.json"));

    // Publishing an unchanged source again changes nothing players see.
    const auto generation = fs::read_symlink(out / "current");
    PublishRun third = publish(src.path(), out.path());
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_NE(third.out.find("nothing changed"), std::string::npos) << third.out;
    // current is a symbolic link whose target names the generation; the same target means that no
    // new generation was put in place.
    EXPECT_EQ(fs::read_symlink(out / "current"), generation);

    auto again = post("/api/analyse/GT%203");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200) << again->body;
    auto result = json::parse(again->body).as_object();
    // Only the changed file is to be fetched. The client still has readme.txt, which left the
    // series, and that file counts neither as missing nor as a mismatch.
    EXPECT_EQ(pathsOf(result.at("files_to_update").as_array()), std::set<std::string>{"content/cars/a b/data.acd"});
    EXPECT_EQ(result.at("hash_mismatches").as_int64(), 1);
    EXPECT_EQ(result.at("missing_files").as_int64(), 0);
}

// Each case starts from a source that publishes well, spoils it in one way and publishes again.
// The second run must fail with the right message and leave everything that players can reach as
// the first run made it.
TEST(Publish, RefusesBadSourcesAndLeavesThePublishedTreeAsItWas) {
    // spoil damages a source that was already published once; expected is a piece of the message,
    // not all of it; asUser is the user id for both runs, with -1 for the user who runs the tests.
    struct Case {
        const char* name;
        std::function<void(const TempDir& src)> spoil;
        const char* expected;
        int asUser = -1;
    };
    // What lies outside the source: an admin's key and folder.
    TempDir elsewhere;
    writeFile(elsewhere / "id_ed25519", "PRIVATE KEY");
    ::chmod((elsewhere / "id_ed25519").c_str(), 0600);
    writeFile(elsewhere / "folder/notes.txt", "notes");
    const std::vector<Case> cases = {
        {"symlink to a folder above", [](const TempDir& s) { fs::create_directory_symlink("..", s / "GT3/cars/up"); },
         "symbolic link loop"},
        {"symlink to a file outside the source",
         [&](const TempDir& s) { fs::create_symlink(elsewhere / "id_ed25519", s / "GT3/skin.ini"); },
         "outside the series folder"},
        {"symlink to a folder outside the source",
         [&](const TempDir& s) { fs::create_directory_symlink(elsewhere / "folder", s / "GT3/cars/extra"); },
         "outside the series folder"},
        {"relative symlink into another series",
         [](const TempDir& s) {
             // Other is a folder of the same source: from GT3/cars the link climbs two levels and
             // comes down again, so it stays inside the source and is refused only because it
             // leaves its series.
             writeFile(s / "Other/x.kn5", "other");
             fs::create_symlink("../../Other/x.kn5", s / "GT3/cars/y.kn5");
         },
         "outside the series folder"},
        {"series folder that links outside the source",
         [&](const TempDir& s) { fs::create_directory_symlink(elsewhere / "folder", s / "Notes"); },
         "outside the source folder"},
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
        {"a name Velkar keeps for its temporary files",
         [](const TempDir& s) { writeFile(s / "GT3/cars/x.kn5.Part.Meta", "x"); }, "for its temporary files"},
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
        // New folders for every case, so that one spoilt source cannot influence the next. The
        // output is a folder that does not exist yet, which the publisher has to create below
        // parent.
        TempDir src, parent;
        const std::string out = parent / "tree";
        writeFile(src / "GT3/cars/x.kn5", "car");
        if (c.asUser >= 0) {
            // The other user must reach everything but the spoilt file.
            for (const std::string& d : {src.path(), parent.path()}) ::chmod(d.c_str(), 0777);
            for (auto& e : fs::recursive_directory_iterator(src.path()))
                ::chmod(e.path().c_str(), e.is_directory() ? 0777 : 0666);
        }
        // Runs as the same user as the second publish; a failure there then comes from the spoilt
        // entry and not from a difference in rights.
        PublishRun good = publish(src.path(), out, c.asUser);
        ASSERT_EQ(good.status, 0) << good.err;
        // The published texts as they stand before the damage, for comparison after the refused
        // run.
        const std::string list = readFile(out + "/list_projects"), manifest = readFile(out + "/file_list/GT3.json");

        c.spoil(src);
        PublishRun bad = publish(src.path(), out, c.asUser);
        EXPECT_EQ(bad.status, 1);
        EXPECT_NE(bad.err.find(c.expected), std::string::npos) << bad.err;
        EXPECT_EQ(readFile(out + "/list_projects"), list);
        EXPECT_EQ(readFile(out + "/file_list/GT3.json"), manifest);
        EXPECT_EQ(readFile(out + "/download_file/GT3/cars/x.kn5"), "car");
        // Both sides are resolved to real paths, so this compares the folder found in generations
        // with the one current leads to, however the link is written.
        EXPECT_EQ(fs::canonical(fs::directory_iterator(out + "/generations")->path()), fs::canonical(out + "/current"));
        // Counts entries by walking to the default iterator, which is the end. Exactly one means
        // that the refused run left no half-made generation behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(out + "/generations"), fs::directory_iterator()), 1);
    }
}

// Covers both ways in which source and output can contain each other, then a series without files,
// and last a series that is renamed between two publishes.
TEST(Publish, RefusesOverlappingFoldersAndPassesOverEmptySeries) {
    TempDir src;
    writeFile(src / "GT3/cars/x.kn5", "car");
    // Folders alone make no series: Empty has a subfolder but not one file.
    fs::create_directories(src / "Empty/cars");

    PublishRun inside = publish(src.path(), src / "GT3/out");
    EXPECT_EQ(inside.status, 1);
    EXPECT_NE(inside.err.find("lies inside the source folder"), std::string::npos) << inside.err;
    // The refusal has to come before the output folder is made, or a failed run would leave a new
    // folder inside the series.
    EXPECT_FALSE(exists(src / "GT3/out"));
    // Now the other way round: the source is one series and the output is the folder that holds
    // it.
    PublishRun around = publish(src / "GT3", src.path());
    EXPECT_EQ(around.status, 1);
    EXPECT_NE(around.err.find("lies inside the output folder"), std::string::npos) << around.err;
    EXPECT_EQ(publish(src / "missing", src / "../out").status, 1);

    TempDir out;
    PublishRun ok = publish(src.path(), out.path());
    ASSERT_EQ(ok.status, 0) << ok.err;
    // An empty series is a notice and no error: the exit code is 0 and the name appears only in
    // the log, not in the list or as a manifest.
    EXPECT_NE(ok.err.find("series Empty has no files"), std::string::npos) << ok.err;
    EXPECT_EQ(readFile(out / "list_projects"), R"(["GT3"])");
    EXPECT_FALSE(exists(out / "file_list/Empty.json"));

    // A series that leaves the source leaves the tree.
    fs::rename(src / "GT3", src / "GT4");
    // For the publisher a renamed series is one that is gone and one that is new, so both the old
    // manifest and the old files must disappear while the same car is served under GT4.
    ASSERT_EQ(publish(src.path(), out.path()).status, 0);
    EXPECT_EQ(readFile(out / "list_projects"), R"(["GT4"])");
    EXPECT_FALSE(exists(out / "file_list/GT3.json"));
    EXPECT_FALSE(exists(out / "download_file/GT3"));
    EXPECT_EQ(readFile(out / "download_file/GT4/cars/x.kn5"), "car");
}

// Builds a series from links and files with unlike permissions, publishes it under a strict umask
// and looks at the result twice: on disk for type, mode and content, and through nginx, which must
// be able to read it.
TEST(Publish, LinksInsideASeriesArePublishedAsFilesThatEveryoneMayReadAndNoOneElseMayChange) {
    TempDir src, out, elsewhere;
    // x.kn5 is the one real file of the folder. The relative and the absolute link lead to it, and
    // alias leads to its folder, so alias brings both x.kn5 and relative.kn5 a second time.
    writeFile(src / "GT3/cars/x/x.kn5", "car");
    fs::create_symlink("x.kn5", src / "GT3/cars/x/relative.kn5");
    fs::create_symlink(src / "GT3/cars/x/x.kn5", src / "GT3/absolute.kn5");
    fs::create_directory_symlink("cars/x", src / "GT3/alias");
    // Three ways to differ from the wanted 0644: closed to others, executable, and writable by the
    // group.
    const std::map<std::string, mode_t> modes = {{"private.ini", 0600}, {"tool.exe", 0755}, {"shared.ini", 0664}};
    for (const auto& [name, mode] : modes) {
        writeFile(src / ("GT3/" + name), name);
        ::chmod((src / ("GT3/" + name)).c_str(), mode);
    }
    writeFile(elsewhere / "extra.ini", "extra");
    ::chmod((elsewhere / "extra.ini").c_str(), 0600);
    fs::create_symlink(elsewhere / "extra.ini", src / "GT3/extra.ini");

    // Without the option the link that leaves the series stops the publish;
    // with it, its target is published like the rest. A strict umask must
    // not keep the web server out.
    EXPECT_EQ(publish(src.path(), out.path()).status, 1);
    Launch launch = publishLaunch(src.path(), out.path(), {"--allow-outside-links"});
    // The shell receives the program as $0 and its arguments as $@. exec puts the publisher in the
    // shell's place, so the exit status and any signal are the publisher's own.
    launch.runner = {"sh", "-c", "umask 077 && exec \"$0\" \"$@\""};
    PublishRun r = run(std::move(launch));
    ASSERT_EQ(r.status, 0) << r.err;

    const std::map<std::string, std::string> expected = {
        {"cars/x/x.kn5", "car"},  {"cars/x/relative.kn5", "car"}, {"absolute.kn5", "car"},
        {"alias/x.kn5", "car"},   {"alias/relative.kn5", "car"},  {"private.ini", "private.ini"},
        {"tool.exe", "tool.exe"}, {"shared.ini", "shared.ini"},   {"extra.ini", "extra"},
    };
    // The size of the map rules out extra entries; the loop below then checks that each expected
    // path is there with its content.
    EXPECT_EQ(hashesByPath(readFile(out / "file_list/GT3.json")).size(), expected.size());
    // Resolved once, so that the checks below look into the real folder of one generation and not
    // through the public links.
    const std::string base = fs::canonical(out / "download_file/GT3");
    for (const auto& [rel, content] : expected) {
        SCOPED_TRACE(rel);
        struct stat st {};
        // lstat does not follow the last link: a symbolic link in the published tree would show as
        // a link and fail the test for a regular file.
        ASSERT_EQ(::lstat((base + "/" + rel).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask drops the file type and keeps the nine permission bits and the three special
        // ones, so a stray set-id bit would fail as well.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(readFile(base + "/" + rel), content);
    }
    for (const auto& e : fs::recursive_directory_iterator(base))
        if (e.is_directory()) {
            // Folders need 0755, since the web server must pass through them; with umask 077 a
            // plain mkdir would have given 0700.
            EXPECT_EQ(e.status().permissions(), fs::perms(0755)) << e.path();
        }
    // A file that may be served as it is, is: the source file itself.
    struct stat source {
    }, published{};
    ::stat((src / "GT3/cars/x/x.kn5").c_str(), &source);
    ::stat((base + "/absolute.kn5").c_str(), &published);
    // The same inode means a hard link. absolute.kn5 is a symbolic link in the source, so it is
    // the link's target that was linked into the tree, without a copy.
    EXPECT_EQ(published.st_ino, source.st_ino);
    // The sources keep their own permissions.
    for (const auto& [name, mode] : modes) EXPECT_EQ(fs::status(src / ("GT3/" + name)).permissions(), fs::perms(mode));

    NginxServer nginx(out.path(), shippedSite(out.path()));
    ASSERT_TRUE(nginx.ok()) << nginx.errorLog();
    const int nport = std::stoi(nginx.baseURL().substr(nginx.baseURL().rfind(':') + 1));
    for (const char* rel : {"cars/x/relative.kn5", "absolute.kn5", "alias/x.kn5", "private.ini"}) {
        auto got = http(nport, "GET", std::string("/download_file/GT3/") + rel);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, 200) << rel;
        EXPECT_EQ(got->body, expected.at(rel)) << rel;
    }
}

namespace {

// What a player sees through OUT's public paths at one moment: the manifest,
// then every file it names. Empty when a switch came in between (the
// generation named by current moved), since a player then rightly sees the
// newer files; otherwise the paths whose content does not match.
std::optional<std::vector<std::string>> mismatchesSeen(const std::string& out) {
    // Reads the target of current, then the manifest and the files, then the target again. Only
    // when both reads agree did everything come from one generation, so that a mismatch is a real
    // one.
    std::error_code ec;
    const auto before = fs::read_symlink(out + "/current", ec);
    std::vector<std::string> wrong;
    const std::string manifest = readFile(out + "/file_list/S.json");
    // A missing or empty manifest must be reported as something wrong: an empty list of mismatches
    // would read as a perfect tree.
    if (manifest.empty()) {
        wrong.push_back("(no manifest)");
    } else {
        for (const auto& [rel, hash] : hashesByPath(manifest))
            if (sha256Hex(readFile(out + "/download_file/S/" + rel)) != hash) wrong.push_back(rel);
    }
    std::error_code ec2;
    // Comparing the two error codes also catches the case where current could be read at one end
    // but not at the other.
    if (fs::read_symlink(out + "/current", ec2) != before || ec != ec2) return std::nullopt;
    return wrong;
}

// Every file of series S rewritten with content of round n; 0600, so every
// one is copied (the slow way of placing a file).
void writeRound(const TempDir& src, int n, int files = 150) {
    // The seed is n * 1000 + i, so file 7 of round 2 uses 2007. With fewer than 1000 files no seed
    // returns in another round, and content of a wrong round shows as a wrong digest. 150 files of
    // 64 KiB make a little over 9 MiB per round.
    for (int i = 0; i < files; ++i) {
        const std::string path = src / ("S/f" + std::to_string(i) + ".bin");
        writeFile(path, noise(64 * 1024, static_cast<unsigned>(n * 1000 + i)));
        ::chmod(path.c_str(), 0600);
    }
}

std::size_t generationCount(const std::string& out) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(out + "/generations"), fs::directory_iterator()));
}

}  // namespace

// Publishes six rounds while this thread keeps reading the tree as a player would. Even rounds end
// by themselves, odd ones are killed, and at each moment the manifest and the files must belong
// together.
TEST(Publish, PlayersSeeOneWholePublishAtEveryMomentEvenWhenAPublishIsKilled) {
    TempDir src, parent;
    const std::string out = parent / "tree";
    writeRound(src, 0);
    ASSERT_EQ(publish(src.path(), out).status, 0);

    // Counts the looks that gave a verdict. A look during a switch gives none, so without the
    // check at the end the test could pass without having compared anything.
    int samples = 0;
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE(round);
        // Rewrites the source while its last publish is still being served. This leaves the tree
        // alone only because files with mode 0600 are placed as copies; a hard link would let the
        // new bytes through at once.
        writeRound(src, round);
        VelkarProcess p(publishLaunch(src.path(), out));
        // Even rounds run to the end; odd ones are killed at different points.
        const auto killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 * round);
        // A wait of 0 ms is a poll, and -1 means that the publisher is still running.
        while (p.wait(std::chrono::milliseconds(0)) == -1) {
            // killAt grows with the round: 20, 60 and 100 ms for rounds 1, 3 and 5, so the kill
            // falls into different stages of the work.
            if (round % 2 && std::chrono::steady_clock::now() >= killAt) {
                // SIGKILL cannot be caught: the publisher gets no chance to tidy up, and whatever
                // it had begun stays on disk for the next run to deal with.
                p.stop(SIGKILL);
                break;
            }
            if (auto wrong = mismatchesSeen(out)) {
                ++samples;
                EXPECT_EQ(*wrong, std::vector<std::string>{});
            }
        }
        // No publisher runs any more, so current cannot move during this look and a missing
        // verdict would itself be an error, unlike inside the loop.
        auto after = mismatchesSeen(out);
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, std::vector<std::string>{});
        if (round % 2 == 0) {
            EXPECT_EQ(p.wait(std::chrono::seconds(0)), 0) << p.log();
        }
    }
    EXPECT_GT(samples, 0);
    // The next publish clears what the killed ones left.
    ASSERT_EQ(publish(src.path(), out).status, 0);
    // One generation is left after the full publish: the rest of the killed runs and the older
    // trees have gone.
    EXPECT_EQ(generationCount(out), 1u);
    for (const auto& e : fs::directory_iterator(out))
        EXPECT_FALSE(e.path().filename().string().starts_with(".velkar-publish-tmp")) << e.path();
}

// Makes the second publish fail in the middle, by a path that the system refuses, and checks that
// neither the new a.kn5 nor a part of the new generation can be seen.
TEST(Publish, APublishThatFailsHalfWayLeavesPlayersTheTreeAsItWas) {
    TempDir src, parent;
    // OUT's path is so much longer than SOURCE's that a deep file fits below
    // SOURCE but not below OUT: placing it fails after the files before it.
    const std::string out = parent / std::string(250, 'o');
    writeFile(src / "S/a.kn5", "old");
    ASSERT_EQ(publish(src.path(), out).status, 0);
    const std::string manifest = readFile(out + "/file_list/S.json");

    // Replaced, not edited in place: the tree holds a hard link to the old file.
    writeFile(src / "S/a.kn5.new", "new");
    fs::rename(src / "S/a.kn5.new", src / "S/a.kn5");
    // Each turn adds 51 characters, 50 letters and a slash, as long as another turn and the 8 of
    // "file.kn5" keep the source path below 4090. The finished path therefore ends just short of
    // the 4096 that Linux allows.
    std::string deep;
    while ((src / "S/").size() + deep.size() + 51 + 8 < 4090) deep += std::string(50, 'd') + "/";
    writeFile(src / ("S/" + deep + "file.kn5"), "deep");
    // Checks the premise of the test: if the longer path fitted below the output as well, the
    // publish would succeed and prove nothing. The 2 is the generation that this run would make,
    // after the first publish made 1.
    ASSERT_GT(out.size() + std::string("/generations/2/download_file/S/").size() + deep.size(), 4096u);

    PublishRun r = publish(src.path(), out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("too long"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(out + "/file_list/S.json"), manifest);
    EXPECT_EQ(readFile(out + "/download_file/S/a.kn5"), "old");
    // The generation that was begun has been removed again, and only the one in use remains.
    EXPECT_EQ(generationCount(out), 1u);
}

// The output folder starts with real files and folders where the publisher now keeps links. One
// publish must replace them, drop what the source no longer has, and leave nothing else lying
// about.
TEST(Publish, TakesOverATreeAnEarlierVersionWroteWithRealFolders) {
    TempDir src, out;
    writeFile(src / "GT3/cars/x.kn5", "new car");
    // The layout of earlier versions: the three entries as real files.
    writeFile(out / "list_projects", R"(["GT3","Gone"])");
    writeFile(out / "file_list/GT3.json", "[]");
    // Gone exists in the old tree only, so the publisher can learn of this series from nowhere but
    // the output folder, and still has to report its removal.
    writeFile(out / "file_list/Gone.json", "[]");
    writeFile(out / "download_file/GT3/cars/x.kn5", "old car");
    writeFile(out / "download_file/GT3/old.kn5", "old");
    writeFile(out / "download_file/Gone/y.kn5", "gone");

    PublishRun r = publish(src.path(), out.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Each public entry is a relative link through current, so moving that one link switches all
    // of them together. block_index had no forerunner in the old tree and is made new.
    for (const char* entry : {"list_projects", "file_list", "download_file", "block_index"})
        EXPECT_EQ(fs::read_symlink(out / entry), fs::path("current") / entry) << entry;
    EXPECT_EQ(readFile(out / "list_projects"), R"(["GT3"])");
    EXPECT_EQ(hashesByPath(readFile(out / "file_list/GT3.json")),
              (std::map<std::string, std::string>{{"cars/x.kn5", sha256Hex("new car")}}));
    EXPECT_EQ(readFile(out / "download_file/GT3/cars/x.kn5"), "new car");
    EXPECT_FALSE(exists(out / "download_file/GT3/old.kn5"));
    EXPECT_FALSE(exists(out / "file_list/Gone.json"));
    EXPECT_NE(r.out.find("removed series Gone"), std::string::npos) << r.out;
    // The whole top level is compared, so a forgotten temporary file or a set-aside old folder
    // fails here. Listing a folder does not follow links, which is why the two community entries
    // show up although this run was given no profile.
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(out.path())) top.insert(e.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{".velkar-publish-content", ".velkar-publish-digests", ".velkar-publish.lock",
                                          "block_index", "by_hash", "community.json", "community.json.sig", "current",
                                          "download_file", "file_list", "generations", "list_projects"}));
}

// Follows the block indexes through four publishes: first made, then nothing to do, then one
// content replaced, then the last file with the old content removed.
TEST(Publish, LargeFilesGetABlockIndexThatChangesOnlyWithThem) {
    TempDir src, out;
    // 3 MiB and 100 bytes, so that the last block is a short one; the other file is an even 2 MiB.
    const std::string big = noise(3 * 1024 * 1024 + 100, 7), other = noise(2 * 1024 * 1024, 8);
    writeFile(src / "S/track.kn5", big);
    // The same bytes under a second name. Indexes are named by digest, so both files share one.
    writeFile(src / "S/same.kn5", big);
    writeFile(src / "S/car.kn5", other);
    writeFile(src / "S/small.ini", "x");
    PublishRun r = publish(src.path(), out.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Two made for three large files: one for the content that track.kn5 and same.kn5 share, one
    // for car.kn5. small.ini gets none.
    EXPECT_NE(r.out.find("block indexes: 2 made, 0 kept"), std::string::npos) << r.out;

    // Read through the public path, like a player: named by the content's
    // digest, and saying the same size and digest as the manifest.
    auto indexOf = [&](const std::string& content) -> std::optional<velkar::protocol::BlockIndex> {
        const std::string path = out / velkar::protocol::layout::blockIndexPath("S", sha256Hex(content));
        // No index gives an empty result and no failure, so a test can also ask for its absence;
        // an index that is there but cannot be parsed fails the EXPECT below.
        if (!exists(path)) return std::nullopt;
        auto parsed = velkar::protocol::parseBlockIndex(decode(velkar::sync::BodyDecoder::Kind::Gzip, readFile(path)));
        EXPECT_TRUE(parsed);
        return parsed ? std::optional(*parsed) : std::nullopt;
    };
    auto index = indexOf(big);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->fileSize, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(index->sha256, sha256Hex(big));
    // The division drops the 100 bytes at the end and the + 1 counts them as one short block. This
    // holds because 3 MiB is a whole number of blocks.
    ASSERT_EQ(index->blocks.size(), big.size() / velkar::protocol::kIndexBlockSize + 1);
    const auto* p = reinterpret_cast<const unsigned char*>(big.data());
    // Block 1 and not block 0: its sum is right only if the publisher moved on by exactly one
    // block size.
    EXPECT_EQ(index->blocks[1].strong,
              velkar::protocol::strongSum(p + velkar::protocol::kIndexBlockSize, velkar::protocol::kIndexBlockSize));
    // The last block's sum covers the 100 bytes that are there, without padding up to the block
    // size.
    EXPECT_EQ(index->blocks.back().weak, velkar::protocol::weakSum(p + big.size() - 100, 100));
    EXPECT_FALSE(exists(out / velkar::protocol::layout::blockIndexPath("S", sha256Hex("x"))));
    const std::string otherPath = out / velkar::protocol::layout::blockIndexPath("S", sha256Hex(other));
    struct stat before {};
    // Notes the inode of car.kn5's index, to see later whether the file was carried over or
    // written again.
    ASSERT_EQ(::stat(otherPath.c_str(), &before), 0);

    // Unchanged: nothing made again, nothing new for players.
    r = publish(src.path(), out.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("nothing changed"), std::string::npos) << r.out;

    // One file changed: its index goes with its new content, the other's is
    // the same file as before, and the old version's index is gone with it.
    const std::string changed = big.substr(0, 1000) + "edit" + big.substr(1000);
    // Four bytes inserted at offset 1000 give a new digest. The file is written beside the old one
    // and renamed over it, so a hard link in the published tree keeps the old bytes.
    writeFile(src / "S/track.kn5.new", changed);
    fs::rename(src / "S/track.kn5.new", src / "S/track.kn5");
    r = publish(src.path(), out.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Made: the index of the edited track. Kept: that of the old content, which same.kn5 still
    // has, and that of car.kn5.
    EXPECT_NE(r.out.find("block indexes: 1 made, 2 kept"), std::string::npos) << r.out;
    ASSERT_TRUE(indexOf(changed));
    EXPECT_TRUE(indexOf(big));  // still named by same.kn5
    struct stat after {};
    ASSERT_EQ(::stat(otherPath.c_str(), &after), 0);
    // The same inode in the new generation: the index was linked over, not computed and written a
    // second time.
    EXPECT_EQ(after.st_ino, before.st_ino);
    fs::remove(src / "S/same.kn5");
    ASSERT_EQ(publish(src.path(), out.path()).status, 0);
    // same.kn5 was the last file with this content, so its index has to go in the publish that
    // drops the file.
    EXPECT_FALSE(indexOf(big));
}

// Even with --allow-outside-links, a link to the published tree or to a
// folder above it is never followed (each run would publish the last one
// into itself, the tree growing threefold), and the publisher's own files
// are never listed.
TEST(Publish, NeverPublishesItsOwnTree) {
    TempDir src, parent;
    const std::string out = parent / "tree";
    writeFile(src / "GT3/cars/x.kn5", "car");
    writeFile(src / "GT3/.velkar-publish-digests", "left by a copy");
    writeFile(src / "GT3/cars/.velkar-publish.lock", "");
    ASSERT_EQ(run(publishLaunch(src.path(), out, {"--allow-outside-links"})).status, 0);
    // Only x.kn5 is listed. The two other files lie inside the series as ordinary files and are
    // left out because of their names.
    EXPECT_EQ(hashesByPath(readFile(out + "/file_list/GT3.json")).size(), 1u);
    const std::string manifest = readFile(out + "/file_list/GT3.json");
    struct Case {
        const char* name;
        std::string target;
        std::string link;
    } cases[] = {
        {"the tree", out, src / "GT3/mirror"},
        {"the folder above it", parent.path(), src / "GT3/cars/up"},
        {"the root", "/", src / "GT3/all"},
        {"a series folder linking to the tree", out, src / "Mirror"},
    };
    // The link is made, tried and removed within one turn, so each case meets the same source with
    // a single bad link in it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directory_symlink(c.target, c.link);
        // Outside links are allowed here, so the refusal cannot come from the rule about leaving
        // the series; it must come from the check for the published tree.
        PublishRun r = run(publishLaunch(src.path(), out, {"--allow-outside-links"}));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("leads to the published tree"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(out + "/file_list/GT3.json"), manifest);
        fs::remove(c.link);
    }
}

namespace {

// Like publish, but with options and always as the user who runs the tests.
PublishRun publishWith(const std::string& source, const std::string& out, std::vector<std::string> options) {
    return run(publishLaunch(source, out, std::move(options)));
}

// Returns the text of the link, not the folder it leads to, which is enough to tell whether a
// publish switched. It throws when there is no current.
std::string currentGeneration(const std::string& out) { return fs::read_symlink(fs::path(out) / "current").string(); }

}  // namespace

// What could hurt players by accident is refused: a publish without the key
// over a signed tree (every pin would refuse every series), and one path
// that two series list with different content (it would flip with every
// sync); each goes through only when said explicitly.
TEST(Publish, RefusesToDropSignaturesOrToListOnePathWithTwoContentsUnlessToldTo) {
    TempDir src, out, keys;
    writeFile(src / "GT3/content/cars/a/skins/02_team_blue/livery.dds", "blue");
    writeFile(src / "Endurance/content/cars/a/skins/02_team_blue/livery.dds", "blue");
    writeFile(src / "Endurance/content/cars/a/a.kn5", "car");
    ASSERT_EQ(run(Launch{.args = {"keygen", keys / "k"}, .program = publisherBinary()}).status, 0);
    ASSERT_EQ(publishWith(src.path(), out.path(), {"-q", "--sign", keys / "k"}).status, 0);
    const std::string signedGen = currentGeneration(out.path());

    // Gives the unsigned run something new to publish, so that it would really make a generation
    // if it were not refused.
    writeFile(src / "GT3/content/cars/a/a.kn5", "new car");
    PublishRun plain = publish(src.path(), out.path());
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("publishing without --sign would drop every signature"), std::string::npos) << plain.err;
    EXPECT_EQ(currentGeneration(out.path()), signedGen);
    EXPECT_TRUE(exists(out / "file_list/GT3.json.sig"));
    // The two options contradict each other. Exit code 2 marks a wrong command line, apart from
    // the 1 of a publish that was refused.
    EXPECT_EQ(publishWith(src.path(), out.path(), {"--unsigned", "--sign", keys / "k"}).status, 2);

    // The same path with other content in a second series (and, on Windows,
    // in another letter case): refused, the tree stays.
    ::unlink((src / "GT3/content/cars/a/a.kn5").c_str());
    writeFile(src / "GT3/content/cars/a/a.kn5", "car");  // the same bytes as Endurance's: fine
    ::unlink((src / "Endurance/content/cars/a/skins/02_team_blue/livery.dds").c_str());
    writeFile(src / "Endurance/content/cars/a/skins/02_team_blue/livery.dds", "red");
    // This copy agrees with GT3 and differs from Endurance, and its path differs from both in
    // letter case. It shows up in the message below only if paths are compared without regard to
    // case.
    writeFile(src / "Sprint/Content/Cars/a/skins/02_team_blue/livery.dds", "blue");
    PublishRun conflict = publishWith(src.path(), out.path(), {"--sign", keys / "k"});
    EXPECT_EQ(conflict.status, 1);
    EXPECT_NE(conflict.err.find("content/cars/a/skins/02_team_blue/livery.dds: listed with different content by "
                                "Endurance, GT3, Sprint"),
              std::string::npos)
        << conflict.err;
    // Both series list a.kn5 with the same bytes, which is no conflict, so the message must not
    // name it.
    EXPECT_EQ(conflict.err.find("a.kn5"), std::string::npos) << conflict.err;
    EXPECT_EQ(currentGeneration(out.path()), signedGen);

    PublishRun allowed = publishWith(src.path(), out.path(), {"--sign", keys / "k", "--allow-path-conflicts"});
    ASSERT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_NE(allowed.err.find("warning: content/cars/a/skins/02_team_blue/livery.dds"), std::string::npos)
        << allowed.err;

    // Unsigned on purpose: every statement goes.
    PublishRun dropped = publishWith(src.path(), out.path(), {"--unsigned", "--allow-path-conflicts"});
    // The conflict is still in the source, so --unsigned alone would not be enough here: each of
    // the two refusals has its own option.
    ASSERT_EQ(dropped.status, 0) << dropped.err;
    EXPECT_FALSE(exists(out / "file_list/GT3.json.sig"));
    EXPECT_NE(dropped.out.find(", unsigned\n"), std::string::npos) << dropped.out;
}

// After every publish: per series what was added, changed and removed, the
// generation and the key, as text and as JSON; a dry run says the same and
// writes nothing.
TEST(Publish, TheChangeListSaysWhatPlayersGetAndADryRunWritesNothing) {
    TempDir src, out, keys, notes;
    writeFile(src / "GT3/cars/a.kn5", "a");
    writeFile(src / "GT3/cars/b.kn5", "b");
    writeFile(src / "Old/x.ini", "x");
    writeFile(src / "Same/y.ini", "y");
    ASSERT_EQ(run(Launch{.args = {"keygen", keys / "k"}, .program = publisherBinary()}).status, 0);
    PublishRun first = publishWith(src.path(), out.path(), {"--sign", keys / "k"});
    ASSERT_EQ(first.status, 0) << first.err;
    // GT3 with two files, Old and Same with one each.
    EXPECT_NE(first.out.find("published 3 series, 4 files"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("3 manifests written"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("GT3: new, 2 files (2 bytes)\n  + cars/a.kn5 (1 byte)\n"), std::string::npos)
        << first.out;

    ::unlink((src / "GT3/cars/a.kn5").c_str());  // replaced, not edited through the published link
    // The lengths matter for the texts below: this file has 10 bytes and c.kn5 has 3, which makes
    // the 13 bytes to download. The removed b.kn5 adds nothing.
    writeFile(src / "GT3/cars/a.kn5", "a, changed");
    writeFile(src / "GT3/cars/c.kn5", "ccc");
    ::unlink((src / "GT3/cars/b.kn5").c_str());
    fs::remove_all(src / "Old");
    const std::string before = currentGeneration(out.path());
    // The remembered digests are compared too: a dry run may hash files but must not store what it
    // found.
    const std::string digests = readFile(out / ".velkar-publish-digests");
    PublishRun dry = publishWith(src.path(), out.path(),
                                 {"--dry-run", "--sign", keys / "k", "--changes", notes / "dry.json"});
    // The change list is written even in a dry run, but into notes, outside the published tree.
    // The checks that follow show the old generation, digests, file and series all still in place.
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(currentGeneration(out.path()), before);
    EXPECT_EQ(readFile(out / ".velkar-publish-digests"), digests);
    EXPECT_EQ(readFile(out / "download_file/GT3/cars/a.kn5"), "a");
    EXPECT_TRUE(exists(out / "file_list/Old.json"));
    EXPECT_NE(dry.out.find("dry run: nothing written; publishing would make generation 2, signed with key "),
              std::string::npos)
        << dry.out;

    PublishRun real = publishWith(src.path(), out.path(), {"--sign", keys / "k", "--changes", notes / "real.json"});
    ASSERT_EQ(real.status, 0) << real.err;
    EXPECT_NE(real.out.find("players now get generation 2, signed with key "), std::string::npos) << real.out;
    EXPECT_NE(real.out.find("GT3: 1 file added, 1 changed, 1 removed (13 bytes to download)\n"
                            "  + cars/c.kn5 (3 bytes)\n  ~ cars/a.kn5 (10 bytes)\n  - cars/b.kn5 (1 byte)\n"),
              std::string::npos)
        << real.out;
    EXPECT_NE(real.out.find("Old: removed (1 file)\nSame: unchanged\n"), std::string::npos) << real.out;

    // Both lists go through the same checks, and only dry_run may differ: the dry run has to
    // foretell exactly what the real publish then does.
    for (const char* name : {"dry.json", "real.json"}) {
        const json::object c = json::parse(readFile(notes / name)).as_object();
        EXPECT_EQ(c.at("dry_run").as_bool(), std::string(name) == "dry.json") << name;
        EXPECT_EQ(c.at("generation").as_int64(), 2) << name;
        EXPECT_TRUE(c.at("signed").as_bool());
        EXPECT_EQ(c.at("key_id").as_string().size(), 16u);
        const json::array& series = c.at("series").as_array();
        // Removed and unchanged series are listed as well, in the order of their names, so GT3,
        // Old and Same stand at 0, 1 and 2.
        ASSERT_EQ(series.size(), 3u) << name;
        const json::object& gt3 = series[0].as_object();
        EXPECT_EQ(gt3.at("name").as_string(), "GT3");
        EXPECT_EQ(gt3.at("state").as_string(), "changed");
        EXPECT_GT(gt3.at("statement_generation").as_int64(), 0);
        EXPECT_EQ(pathsOf(gt3.at("added").as_array()), (std::set<std::string>{"cars/c.kn5"}));
        EXPECT_EQ(gt3.at("changed").as_array()[0].at("size").as_int64(), 10);
        EXPECT_EQ(pathsOf(gt3.at("removed").as_array()), (std::set<std::string>{"cars/b.kn5"}));
        EXPECT_EQ(series[1].at("state").as_string(), "removed");
        EXPECT_EQ(series[2].at("state").as_string(), "unchanged");
    }
    PublishRun again = publishWith(src.path(), out.path(), {"--sign", keys / "k"});
    EXPECT_NE(again.out.find("players keep generation 2"), std::string::npos) << again.out;
    // Down from 3 series and 4 files: Old is gone, GT3 has a.kn5 and c.kn5, and Same has y.ini.
    EXPECT_NE(again.out.find("published 2 series, 3 files"), std::string::npos) << again.out;
}

// With --copy the tree holds copies: a source file edited in place (cp over
// it) reaches players only with the next publish, under its new digest.
TEST(Publish, CopiesKeepAnEditInPlaceAwayFromPlayersUntilTheNextPublish) {
    TempDir src, out;
    writeFile(src / "GT3/cars/car.kn5", "car v1");
    ::chmod((src / "GT3/cars/car.kn5").c_str(), 0644);
    PublishRun first = publishWith(src.path(), out.path(), {"--copy"});
    ASSERT_EQ(first.status, 0) << first.err;
    // The file has mode 0644 and could be linked as it is, so only the option explains that it was
    // copied.
    EXPECT_NE(first.out.find("0 linked, 1 copied"), std::string::npos) << first.out;
    struct stat a {}, b {};
    ASSERT_EQ(::stat((src / "GT3/cars/car.kn5").c_str(), &a), 0);
    ASSERT_EQ(::stat((out / "download_file/GT3/cars/car.kn5").c_str(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino);

    {  // what `cp new.kn5 car.kn5` does: the same inode, new bytes
        // O_TRUNC empties the existing file and keeps its inode, so a hard link in the tree would
        // show the new bytes at once, under the old digest.
        const int fd = ::open((src / "GT3/cars/car.kn5").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "car v2", 6), 6);
        ::close(fd);
    }
    EXPECT_EQ(readFile(out / "download_file/GT3/cars/car.kn5"), "car v1");
    PublishRun second = publishWith(src.path(), out.path(), {"--copy"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(readFile(out / "download_file/GT3/cars/car.kn5"), "car v2");
    EXPECT_EQ(hashesByPath(readFile(out / "file_list/GT3.json")).at("cars/car.kn5"), sha256Hex("car v2"));

    // A tree published with links before is given copies by the first --copy run.
    TempDir linked;
    ASSERT_EQ(publish(src.path(), linked.path()).status, 0);
    // The content is the same as in the run before, so this publish has to act on the way the file
    // is stored and not on a changed digest.
    ASSERT_EQ(publishWith(src.path(), linked.path(), {"--copy"}).status, 0);
    ASSERT_EQ(::stat((linked / "download_file/GT3/cars/car.kn5").c_str(), &b), 0);
    // a was read before the edit but still holds for the source, because writing in place does not
    // change the inode.
    EXPECT_NE(a.st_ino, b.st_ino);
}

// The community profile beside the series list: checked against its bounds,
// kept by later publishes, signed with the series, removed when asked.
TEST(Publish, TheCommunityProfileIsCheckedKeptSignedAndRemovedOnRequest) {
    TempDir src, out, keys, files;
    writeFile(src / "GT3/cars/car.kn5", "car");
    writeFile(files / "profile.json",
              R"({"name": " Nordschleife Club ", "website": "https://club.example", "origins": ["https://acsm.club.example"]})");
    // Differs from the good profile in what counts: its origin uses http.
    writeFile(files / "bad.json", R"({"name": "Club", "origins": ["http://acsm.club.example"]})");
    ASSERT_EQ(run(Launch{.args = {"keygen", keys / "k"}, .program = publisherBinary()}).status, 0);

    PublishRun bad = publishWith(src.path(), out.path(), {"--community", files / "bad.json"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("is no https origin"), std::string::npos) << bad.err;
    // The profile is checked before anything is published: on an empty output folder a bad one
    // leaves no generation at all.
    EXPECT_FALSE(exists(out / "current"));

    ASSERT_EQ(publishWith(src.path(), out.path(), {"--community", files / "profile.json", "--sign", keys / "k"}).status,
              0);
    const std::string profile = readFile(out / "community.json");
    // What is published is not the given file but a rewritten form: the name is trimmed, blanks
    // between the fields are gone, and the support field, absent from the input, appears empty.
    EXPECT_EQ(profile, R"({"name":"Nordschleife Club","website":"https://club.example","support":"",)"
                       R"("origins":["https://acsm.club.example"]})");
    // The statement names the digest of the profile as published, not of the file the admin passed
    // in.
    EXPECT_NE(readFile(out / "community.json.sig").find("velkar-community-statement 1\nprofile-sha256 " +
                                                        sha256Hex(profile) + "\n"),
              std::string::npos);

    writeFile(src / "GT3/cars/car.kn5", "car 2");
    // No --community this time: the profile must come over from the last generation, byte for
    // byte, and not count as a change.
    PublishRun kept = publishWith(src.path(), out.path(), {"--sign", keys / "k"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(readFile(out / "community.json"), profile);
    EXPECT_EQ(kept.out.find("community profile: changed"), std::string::npos) << kept.out;

    PublishRun dropped = publishWith(src.path(), out.path(), {"--sign", keys / "k", "--no-community"});
    ASSERT_EQ(dropped.status, 0) << dropped.err;
    EXPECT_NE(dropped.out.find("community profile: changed"), std::string::npos) << dropped.out;
    // Looks inside the current generation itself, where the profile and its signature must both be
    // missing.
    EXPECT_FALSE(exists(out / "current/community.json"));
    EXPECT_FALSE(exists(out / "current/community.json.sig"));
}

// What an admin sends players: the installer line, the join line and the
// fingerprint in groups, from the public key or either key file.
TEST(Publish, AnInvitationNamesTheServerTheKeyAndItsFingerprint) {
    TempDir keys;
    PublishRun made = run(Launch{.args = {"keygen", keys / "k"}, .program = publisherBinary()});
    ASSERT_EQ(made.status, 0) << made.err;
    // The key is used inside longer lines below, so the white space around it in the file has to
    // go.
    const std::string key(velkar::util::trimSpace(readFile(keys / "k.pub")));
    // keygen prints it as the invitation and the page do: 16 groups of 4 digits.
    const auto at = made.out.find("fingerprint: ");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of "fingerprint: ", and 79 is 16 groups of 4 digits with 15 blanks between
    // them: 64 + 15. The two checks after it make sure that a blank follows the first group and
    // that the line ends right there.
    const std::string fingerprint = made.out.substr(at + 13, 79);
    EXPECT_EQ(fingerprint[4], ' ');
    EXPECT_EQ(made.out.substr(at + 13 + 79, 1), "\n");
    // The key itself, the public file and the private file must all lead to the same invitation.
    for (const std::string& given : {key, keys / "k.pub", keys / "k"}) {
        // The address is given with a slash at the end, and the lines below expect it without one.
        PublishRun r = run(Launch{.args = {"invite", "https://sync.example.org/", "--key", given},
                                  .program = publisherBinary()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(".exe /SERVER=https://sync.example.org /SYNCKEY=" + key + "\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("  velkar join https://sync.example.org --key " + key + "\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("  " + fingerprint + "\n"), std::string::npos) << r.out;
        // Matters for the last of the three forms, where the program has read the private key
        // file: nothing marked as private may reach a text meant for players.
        EXPECT_EQ(r.out.find("PRIVATE"), std::string::npos);
    }
    PublishRun unsignedInvite = run(Launch{.args = {"invite", "https://sync.example.org"}, .program = publisherBinary()});
    EXPECT_EQ(unsignedInvite.status, 0);
    // Without a key the invitation is still made, but it must not contain an empty key option.
    EXPECT_EQ(unsignedInvite.out.find("SYNCKEY"), std::string::npos) << unsignedInvite.out;
    // In turn: no address, no scheme, a blank in the host, characters that would end the quoted
    // argument and start another command, and a key that is too short. Only a failure is asked
    // for, not a certain exit code.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"invite"}, {"invite", "sync.example.org"}, {"invite", "https://a b.example"},
          {"invite", "https://x.example/\"&calc"}, {"invite", "https://x.example", "--key", "04ab"}})
        EXPECT_NE(run(Launch{.args = bad, .program = publisherBinary()}).status, 0) << bad.back();
}
