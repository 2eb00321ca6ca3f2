// Signed series end to end: velkar-publish signs, nginx serves the tree with
// the shipped server block, `velkar sync` checks. Once a key is pinned,
// whatever the key did not sign (or signed for another series, or signed
// before) is refused before anything is downloaded, and a file that does not
// match its signed digest is never installed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/sync_fixture.hpp"
#include "support/test_bytes.hpp"
#include "support/velkar_process.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using namespace velkar;
using namespace velkar::test;
namespace fs = std::filesystem;

namespace {

// Replaces a served file with new bytes (never writing through a hard link
// into the source).
void replaceServed(const std::string& path, const std::string& bytes) {
    ::unlink(path.c_str());
    writeFile(path, bytes);
}

class SignedSync : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(src_ / "GT3/cars/car.kn5", "car v1");
        writeFile(src_ / "GT3/tracks/spa.ini", "spa");
        writeFile(src_ / "Drift/cars/drift.kn5", "drift");
        ASSERT_EQ(publisher({"keygen", keys_ / "k1"}).status, 0);
        ASSERT_EQ(publisher({"keygen", keys_ / "k2"}).status, 0);
        nginx_ = std::make_unique<NginxServer>(out_.path(), shippedSite(out_.path()));
        ASSERT_TRUE(nginx_->ok()) << "nginx did not start";
    }

    Ran publisher(std::vector<std::string> args) {
        return runToEnd(nullptr, Launch{.args = std::move(args), .program = publisherBinary()});
    }
    // Publishes src_ to out_ with these options.
    void publish(std::vector<std::string> options = {}) {
        options.push_back(src_.path());
        options.push_back(out_.path());
        options.insert(options.begin(), "-q");
        Ran r = publisher(std::move(options));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // With -v: the engine's lines on the key and the manifest are what these tests read.
    Ran sync(const std::string& series = "GT3", std::vector<std::string> extra = {}, bool verbose = true) {
        std::vector<std::string> args = {"sync", series, "--root", root_.path(), "--server", nginx_->baseURL()};
        if (verbose) args.push_back("-v");
        args.insert(args.end(), extra.begin(), extra.end());
        return runToEnd(&sandbox_, Launch{.args = std::move(args)});
    }
    std::string served(const std::string& rel) const { return out_ / ("current/" + rel); }
    std::string publicKey(const std::string& name) const {
        return std::string(util::trimSpace(readFile(keys_ / (name + ".pub"))));
    }
    std::string trustFile() const { return (sandbox_.configDir() / "trust.json").string(); }
    // Only the plain manifest stays, so that nginx serves exactly these bytes.
    void serveManifest(const std::string& series, const std::string& bytes) {
        const std::string m = served("file_list/" + series + ".json");
        replaceServed(m, bytes);
        ::unlink((m + ".gz").c_str());
        ::unlink((m + ".br").c_str());
    }

    TempDir src_, out_, keys_, root_;
    Sandbox sandbox_;
    std::unique_ptr<NginxServer> nginx_;
};

TEST_F(SignedSync, UnsignedServerWithoutAPinSyncsAsBefore) {
    publish();
    Ran r = sync();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(root_ / "cars/car.kn5"), "car v1");
    // A server that answers every address with a page has no statement either.
    writeFile(served("file_list/GT3.json.sig"), "<html>not here</html>\n");
    ::unlink((root_ / "cars/car.kn5").c_str());
    Ran page = sync();
    EXPECT_EQ(page.status, 0) << page.err;
    EXPECT_EQ(readFile(root_ / "cars/car.kn5"), "car v1");
    EXPECT_FALSE(fs::exists(trustFile()));
}

TEST_F(SignedSync, FirstUsePinsTheKeyThenAnythingItDidNotSignIsRefused) {
    publish({"--sign", keys_ / "k1"});
    struct stat st {};
    ASSERT_EQ(::stat((keys_ / "k1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(keys_ / "k1").find("PRIVATE KEY") != std::string::npos, true);

    Ran first = sync();
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("bei erster Nutzung hinterlegt"), std::string::npos) << first.err;
    EXPECT_NE(readFile(trustFile()).find(publicKey("k1")), std::string::npos);
    ASSERT_EQ(readFile(root_ / "cars/car.kn5"), "car v1");

    // A change on the server that the key did not sign: each is refused with
    // exit status 1 and nothing is written, then the publish is restored.
    writeFile(src_ / "GT3/cars/car.kn5", "car v2");
    publish({"--sign", keys_ / "k1"});
    const std::string manifest = readFile(served("file_list/GT3.json"));
    const std::string statement = readFile(served("file_list/GT3.json.sig"));
    struct Case {
        const char* name;
        std::function<void()> tamper;
        const char* says;
    } cases[] = {
        {"tampered manifest",
         [&] {
             std::string m = manifest;
             m.replace(m.find("cars/car.kn5"), 12, "cars/evil.dll");
             serveManifest("GT3", m);
         },
         "Prüfsumme"},
        {"stripped statement", [&] { ::unlink(served("file_list/GT3.json.sig").c_str()); }, "ohne Signatur"},
        {"statement of another series",
         [&] { replaceServed(served("file_list/GT3.json.sig"), readFile(served("file_list/Drift.json.sig"))); },
         "andere Serie"},
        {"forged signature",
         [&] {
             std::string s = statement;
             const auto at = s.find("signature ") + 10;
             s[at] = s[at] == '0' ? '1' : '0';
             replaceServed(served("file_list/GT3.json.sig"), s);
         },
         "passt nicht"},
        {"statement garbled", [&] { replaceServed(served("file_list/GT3.json.sig"), statement + "x\n"); },
         "Signatur ungültig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.tamper();
        Ran r = sync();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(readFile(root_ / "cars/car.kn5"), "car v1");
        EXPECT_FALSE(fs::exists(root_ / "cars/evil.dll"));
        publish({"--sign", keys_ / "k1"});
    }
    Ran ok = sync();
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(readFile(root_ / "cars/car.kn5"), "car v2");
    // What was just accepted: the publish after it has the next generation.
    const std::string acceptedManifest = readFile(served("file_list/GT3.json"));
    const std::string acceptedStatement = readFile(served("file_list/GT3.json.sig"));

    // An older manifest with its own, once valid, statement: a replay.
    // A new length: a same-size change within one timestamp tick goes unseen by
    // the publisher's source cache, which is not what this case is about.
    writeFile(src_ / "GT3/cars/car.kn5", "car v3, longer");
    publish({"--sign", keys_ / "k1"});
    ASSERT_EQ(sync().status, 0);
    serveManifest("GT3", acceptedManifest);
    replaceServed(served("file_list/GT3.json.sig"), acceptedStatement);
    // Not an attack: a cache may hold an older publish. Asked again past
    // every cache (the origin here serves the same), then left for later.
    Ran replay = sync();
    EXPECT_EQ(replay.status, 75) << replay.err;
    EXPECT_NE(replay.err.find("erneut am Cache vorbei angefragt: veraltetes Manifest"), std::string::npos)
        << replay.err;
    EXPECT_NE(replay.err.find("GT3: the server or its CDN served an older publish; nothing changed"),
              std::string::npos)
        << replay.err;
    EXPECT_EQ(readFile(root_ / "cars/car.kn5"), "car v3, longer");
}

TEST_F(SignedSync, AFileThatDiffersFromItsSignedDigestIsNeverInstalled) {
    publish({"--sign", keys_ / "k1"});
    ASSERT_EQ(sync().status, 0);
    writeFile(src_ / "GT3/cars/car.kn5", "car v2");
    writeFile(src_ / "GT3/tracks/spa.ini", "spa v2");
    publish({"--sign", keys_ / "k1"});
    replaceServed(served("download_file/GT3/cars/car.kn5"), "evil!!");  // same size as "car v2"
    replaceServed(out_ / ("by_hash/" + sha256Hex("car v2")), "evil!!");

    Ran r = sync("GT3", {"--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    auto o = util::parseWhole(r.out);
    ASSERT_TRUE(o && o->is_object()) << r.out;
    const auto& failed = o->as_object().at("failed").as_array();
    ASSERT_EQ(failed.size(), 1u) << r.out;
    EXPECT_EQ(failed[0].at("relative_path").as_string(), "cars/car.kn5");
    EXPECT_EQ(readFile(root_ / "cars/car.kn5"), "car v1");
    // The series switches whole: its other file keeps its old version too.
    EXPECT_EQ(readFile(root_ / "tracks/spa.ini"), "spa");
    EXPECT_TRUE(findFiles(root_.path(), ".part").empty());
}

TEST_F(SignedSync, ANewKeyIsTakenOnlyThroughARotationTheOldKeySigned) {
    publish({"--sign", keys_ / "k1"});
    ASSERT_EQ(sync().status, 0);

    publish({"--sign", keys_ / "k2"});
    Ran other = sync();
    EXPECT_EQ(other.status, 1) << other.err;
    EXPECT_NE(other.err.find("anderen Schlüssel"), std::string::npos) << other.err;

    publish({"--sign", keys_ / "k2", "--rotate-from", keys_ / "k1"});
    // Said without -v too.
    Ran rotated = sync("GT3", {}, false);
    EXPECT_EQ(rotated.status, 0) << rotated.err;
    EXPECT_NE(rotated.err.find("is pinned after a key change: fingerprint "), std::string::npos) << rotated.err;
    EXPECT_NE(readFile(trustFile()).find(publicKey("k2")), std::string::npos);
    // The rotation stays published for players who come later.
    publish({"--sign", keys_ / "k2"});
    EXPECT_TRUE(fs::exists(served("file_list/key_rotation")));
    EXPECT_EQ(sync("Drift").status, 0);

    // The old key has been left behind: what it signs is refused now.
    writeFile(src_ / "GT3/cars/car.kn5", "car v2");
    publish({"--sign", keys_ / "k1"});
    EXPECT_EQ(sync().status, 1);
    EXPECT_EQ(readFile(root_ / "cars/car.kn5"), "car v1");
}

TEST_F(SignedSync, AKeyTheAdminSetIsRequiredFromTheFirstSync) {
    publish();
    Ran unsignedServer = sync("GT3", {"--key", publicKey("k1")});
    EXPECT_EQ(unsignedServer.status, 1) << unsignedServer.err;
    EXPECT_FALSE(fs::exists(root_ / "cars/car.kn5"));

    publish({"--sign", keys_ / "k2"});
    Ran wrongKey = sync("GT3", {"--key", publicKey("k1")});
    EXPECT_EQ(wrongKey.status, 1) << wrongKey.err;
    EXPECT_FALSE(fs::exists(root_ / "cars/car.kn5"));

    // The same through config.json, where the installer puts it with set-key.
    Ran set = runToEnd(&sandbox_, Launch{.args = {"set-key", publicKey("k2")}});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_NE(readFile(sandbox_.configDir() / "config.json").find(R"("sync_server_key": ")" + publicKey("k2")),
              std::string::npos);
    Ran configured = sync();
    EXPECT_EQ(configured.status, 0) << configured.err;
    EXPECT_EQ(readFile(root_ / "cars/car.kn5"), "car v1");

    EXPECT_EQ(sync("GT3", {"--key", "04abc"}).status, 2);
}

// The community profile reaches the page only as the server's pinned key
// signed it: a profile changed on the server (origins added, say) is
// passed over until the admin publishes it signed.
TEST_F(SignedSync, TheCommunityProfileCountsOnlyAsThePinnedKeySignedIt) {
    writeFile(keys_ / "profile.json", R"({"name": "Club", "origins": ["https://acsm.club.example"]})");
    publish({"--sign", keys_ / "k1", "--community", keys_ / "profile.json"});
    VelkarProcess app(sandbox_, Launch{.env = {{"VELKAR_SYNC_URL", nginx_->baseURL()}}});
    ASSERT_TRUE(app.waitReady());
    auto community = [&] {
        EXPECT_EQ(http(app.port(), "GET", "/api/list_projects")->status, 200);
        return util::parseWhole(http(app.port(), "GET", "/api/community")->body).value().as_object();
    };
    auto unpinned = community();
    EXPECT_EQ(unpinned.at("name").as_string(), "Club");  // nothing pinned yet: read as it is
    ASSERT_EQ(sync().status, 0);                         // pins k1

    auto pinned = community();
    EXPECT_EQ(pinned.at("name").as_string(), "Club");
    EXPECT_EQ(pinned.at("origins").as_array().size(), 1u);
    auto framing = http(app.port(), "GET", "/acsm");
    EXPECT_NE(framing->header("content-security-policy").find(" https://acsm.club.example"), std::string::npos);

    replaceServed(served("community.json"),
                  R"({"name":"Club","origins":["https://acsm.club.example","https://evil.example"]})");
    auto changed = community();
    EXPECT_FALSE(changed.at("profile").as_bool());
    EXPECT_EQ(changed.at("origins").as_array().size(), 0u);
    EXPECT_EQ(http(app.port(), "GET", "/acsm")->header("content-security-policy").find("club"), std::string::npos);
    EXPECT_NE(app.log().find("Profil weicht von seiner Signatur ab"), std::string::npos) << app.log();

    // Signed again by the admin: taken.
    writeFile(keys_ / "profile.json", R"({"name": "Club 2", "origins": ["https://acsm.club.example"]})");
    publish({"--sign", keys_ / "k1", "--community", keys_ / "profile.json"});
    EXPECT_EQ(community().at("name").as_string(), "Club 2");
}

// A profile the pinned key signed earlier, served again later (by a mirror
// or a cache), is refused: the newest one accepted stays in use.
TEST_F(SignedSync, AnOlderSignedCommunityProfileServedAgainIsRefused) {
    writeFile(keys_ / "profile.json", R"({"name": "Club", "origins": ["https://old.club.example"]})");
    publish({"--sign", keys_ / "k1", "--community", keys_ / "profile.json"});
    const std::string oldProfile = readFile(served("community.json"));
    const std::string oldStatement = readFile(served("community.json.sig"));
    ASSERT_EQ(sync().status, 0);  // pins k1
    writeFile(keys_ / "profile.json", R"({"name": "Club 2", "origins": ["https://acsm.club.example"]})");
    writeFile(src_ / "GT3/cars/car.kn5", "car v2");
    publish({"--sign", keys_ / "k1", "--community", keys_ / "profile.json"});

    VelkarProcess app(sandbox_, Launch{.env = {{"VELKAR_SYNC_URL", nginx_->baseURL()}}});
    ASSERT_TRUE(app.waitReady());
    auto community = [&] {
        EXPECT_EQ(http(app.port(), "GET", "/api/list_projects")->status, 200);
        return util::parseWhole(http(app.port(), "GET", "/api/community")->body).value().as_object();
    };
    EXPECT_EQ(community().at("name").as_string(), "Club 2");
    EXPECT_NE(readFile(trustFile()).find("\"community_generation\": "), std::string::npos) << readFile(trustFile());

    replaceServed(served("community.json"), oldProfile);
    replaceServed(served("community.json.sig"), oldStatement);
    auto replayed = community();
    EXPECT_EQ(replayed.at("name").as_string(), "Club 2");
    EXPECT_EQ(http(app.port(), "GET", "/acsm")->header("content-security-policy").find("old.club"),
              std::string::npos);
    EXPECT_NE(app.log().find("veraltetes Community-Profil"), std::string::npos) << app.log();
    EXPECT_EQ(app.stop(SIGTERM), 0);

    // A later start never takes it either.
    VelkarProcess again(sandbox_, Launch{.env = {{"VELKAR_SYNC_URL", nginx_->baseURL()}}});
    ASSERT_TRUE(again.waitReady());
    EXPECT_EQ(http(again.port(), "GET", "/api/list_projects")->status, 200);
    auto later = util::parseWhole(http(again.port(), "GET", "/api/community")->body).value().as_object();
    EXPECT_FALSE(later.at("profile").as_bool());
    EXPECT_EQ(again.stop(SIGTERM), 0);
}

// `velkar join` points every later run at the community's server, with its
// key; a run that VELKAR_SYNC_URL sends to another server does not carry
// that key there, and once that server is left the key goes with it.
TEST_F(SignedSync, AJoinedServerAndItsKeyServeEveryRunAndStayWithThatServer) {
    publish({"--sign", keys_ / "k1"});
    TempDir otherOut;
    {
        Ran r = publisher({"-q", src_.path(), otherOut.path()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    NginxServer other(otherOut.path(), shippedSite(otherOut.path()));
    ASSERT_TRUE(other.ok());
    const Environment noOverride = {{"VELKAR_SYNC_URL", std::nullopt}};
    auto velkar = [&](std::vector<std::string> args, Environment env) {
        return runToEnd(&sandbox_, Launch{.env = std::move(env), .args = std::move(args)});
    };

    Ran joined = velkar({"join", nginx_->baseURL() + "/", "--key", publicKey("k1")}, noOverride);
    ASSERT_EQ(joined.status, 0) << joined.err;
    EXPECT_NE(joined.out.find("Velkar now follows " + nginx_->baseURL() + " "), std::string::npos) << joined.out;
    const std::string config = readFile(sandbox_.configDir() / "config.json");
    EXPECT_NE(config.find(R"("sync_server_key": ")" + publicKey("k1") + "\",\n  \"sync_server_url\": \"" +
                          nginx_->baseURL() + "\""),
              std::string::npos)
        << config;

    const std::vector<std::string> syncGT3 = {"sync", "GT3", "--root", root_.path()};
    Ran fromJoined = velkar(syncGT3, noOverride);
    ASSERT_EQ(fromJoined.status, 0) << fromJoined.err;
    EXPECT_EQ(readFile(root_ / "cars/car.kn5"), "car v1");
    EXPECT_NE(readFile(trustFile()).find("\"config\""), std::string::npos);

    // The other server is unsigned: the joined server's key is not asked of it.
    ::unlink((root_ / "cars/car.kn5").c_str());
    Ran overridden = velkar(syncGT3, {{"VELKAR_SYNC_URL", other.baseURL()}});
    EXPECT_EQ(overridden.status, 0) << overridden.err;
    EXPECT_EQ(readFile(root_ / "cars/car.kn5"), "car v1");

    // Joining another server follows it too; leaving the first drops the
    // key that belonged to it, and the other one is the main server now.
    Ran added = velkar({"join", other.baseURL()}, noOverride);
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_NE(added.out.find("Velkar now follows " + other.baseURL() + " too"), std::string::npos) << added.out;
    EXPECT_NE(readFile(sandbox_.configDir() / "config.json").find("sync_server_key"), std::string::npos);
    Ran moved = velkar({"leave", nginx_->baseURL()}, noOverride);
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(readFile(sandbox_.configDir() / "config.json").find("sync_server_key"), std::string::npos);
    // The first server's pin stays its own: a tree it did not sign is still refused there.
    publish({"--unsigned"});
    EXPECT_EQ(velkar(syncGT3, {{"VELKAR_SYNC_URL", nginx_->baseURL()}}).status, 1);
    EXPECT_EQ(velkar(syncGT3, noOverride).status, 0);

    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"join"},
             {"join", "sync.example.org"},
             {"join", "https://"},
             {"join", "https://user@sync.example.org"},
             {"join", "https://sync.example.org/a b"},
             {"join", "https://sync.example.org", "--key", "04abc"},
             {"join", "https://a.example", "https://b.example"}}) {
        Ran r = velkar(bad, noOverride);
        EXPECT_EQ(r.status, 2) << bad.back() << ": " << r.err;
    }
    EXPECT_NE(readFile(sandbox_.configDir() / "config.json").find(other.baseURL()), std::string::npos);
}

}  // namespace

// A damaged trust file is no absent one: while it can't be read, every
// manifest of the server is refused, signed or not, and its key is not
// replaced by whatever the server shows next.
TEST_F(SignedSync, ADamagedTrustFileRefusesEverythingUntilItIsRepaired) {
    publish({"--sign", keys_ / "k1"});
    ASSERT_EQ(sync().status, 0);
    const std::string good = readFile(trustFile());
    // Unsigned, changed content, signed by nobody.
    writeFile(src_ / "GT3/cars/car.kn5", "car v2");
    publish({"--unsigned"});
    ::unlink(served("file_list/GT3.json.sig").c_str());
    for (const std::string& damaged : {good.substr(0, good.size() - 4), good + ",", std::string()}) {
        writeFile(trustFile(), damaged);
        Ran r = sync();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(trustFile()), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Schlüssel vergessen"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(root_ / "cars/car.kn5"), "car v1");
        EXPECT_EQ(readFile(trustFile()), damaged);
    }
    // A byte order mark (an edit in Notepad) reads as the file it was: the
    // pin holds and the unsigned manifest is refused for its own reason.
    writeFile(trustFile(), "\xEF\xBB\xBF" + good);
    Ran bom = sync();
    EXPECT_EQ(bom.status, 1) << bom.err;
    EXPECT_NE(bom.err.find("ohne Signatur"), std::string::npos) << bom.err;
    EXPECT_EQ(readFile(root_ / "cars/car.kn5"), "car v1");
}

// With a key pinned, the download endpoint installs only entries of the
// manifest last verified for the series, whatever list the caller sends
// with whatever digest: a file the server (or a mirror) also serves is not
// installed into a signed series just because a local caller names it.
TEST_F(SignedSync, TheDownloadEndpointInstallsOnlyWhatTheVerifiedManifestLists) {
    publish({"--sign", keys_ / "k1"});
    ASSERT_EQ(sync().status, 0);  // pins k1
    const std::string evil = "MZ evil";
    writeFile(served("download_file/GT3/bin/evil.dll"), evil);
    ::unlink((root_ / "cars/car.kn5").c_str());

    VelkarProcess app(sandbox_, Launch{.env = {{"VELKAR_SYNC_URL", nginx_->baseURL()}}});
    ASSERT_TRUE(app.waitReady()) << app.log();
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Origin", "http://localhost:" + std::to_string(app.port())}, {"X-Assetto-Root", root_.path()}};
    const std::string evilEntry = R"({"relative_path": "bin/evil.dll", "size": 7, "mtime": 1, "hash": ")" +
                                  sha256Hex(evil) + R"("})";
    // Before any analysis of this process, and after one.
    auto before = http(app.port(), "POST", "/api/download/GT3", headers, "[" + evilEntry + "]");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 502) << before->body;
    EXPECT_NE(before->body.find("neu analysieren"), std::string::npos) << before->body;

    auto analysed = http(app.port(), "POST", "/api/analyse/GT3", headers);
    ASSERT_TRUE(analysed);
    ASSERT_EQ(analysed->status, 200) << analysed->body;
    auto listed = util::parseWhole(analysed->body);
    ASSERT_TRUE(listed);
    const std::string toUpdate = util::toJson(listed->as_object().at("files_to_update"));
    ASSERT_NE(toUpdate.find("cars/car.kn5"), std::string::npos) << toUpdate;
    for (const std::string& body : {"[" + evilEntry + "]", toUpdate.substr(0, toUpdate.size() - 1) + "," + evilEntry + "]"}) {
        auto a = http(app.port(), "POST", "/api/download/GT3", headers, body);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 502) << a->body;
        EXPECT_NE(a->body.find("bin/evil.dll"), std::string::npos) << a->body;
        EXPECT_FALSE(fs::exists(root_ / "bin/evil.dll"));
        EXPECT_FALSE(fs::exists(root_ / "cars/car.kn5"));  // nothing of a refused list is written
    }
    auto ok = http(app.port(), "POST", "/api/download/GT3", headers, toUpdate);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 204) << ok->body;
    EXPECT_EQ(readFile(root_ / "cars/car.kn5"), "car v1");
}
