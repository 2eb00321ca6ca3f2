// trust.json under concurrent writers and after damage: what was accepted
// stays accepted whichever process writes, and a file that can't be read is
// never taken for an absent one.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "sync/trust.hpp"

using namespace velkar;
using namespace velkar::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kServer = "https://sync.example";
const std::string kKey = "04" + std::string(128, 'a');

sync::TrustedServer pinWith(std::map<std::string, std::uint64_t> generations) {
    sync::TrustedServer t;
    t.key = kKey;
    t.pinnedBy = "first-use";
    t.generations = std::move(generations);
    return t;
}

std::string goodFile() {
    return R"({"servers": {")" + std::string(kServer) + R"(": {"key": ")" + kKey +
           R"(", "pinned_by": "first-use", "configured_key": "", "generations": {"GT3": 7}}}})";
}

}  // namespace

// Each process writes its own series many times over, all at once: at the
// end every series holds its last generation and the file reads whole.
TEST(TrustStore, ConcurrentProcessesKeepEveryGeneration) {
    TempDir dir;
    const std::string file = dir / "trust.json";
    constexpr int kProcesses = 8, kRounds = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sync::TrustStore store(file);
            bool ok = true;
            for (std::uint64_t g = 1; g <= kRounds; ++g)
                ok = store.put(kServer, pinWith({{"S" + std::to_string(p), g}})).has_value() && ok;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t c : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(c, &status, 0), c);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    sync::TrustStore store(file);
    auto found = store.find(kServer);
    ASSERT_TRUE(found && *found) << (found ? "no entry" : found.error().text());
    for (int p = 0; p < kProcesses; ++p) EXPECT_EQ((*found)->generations["S" + std::to_string(p)], kRounds) << p;
    // Each writer used a name of its own, and none is left behind.
    for (const auto& e : fs::directory_iterator(dir.root()))
        EXPECT_TRUE(e.path().filename() == "trust.json" || e.path().filename() == "trust.json.lock") << e.path();
}

TEST(TrustStore, AGenerationIsNeverLoweredAndTheCheckSeesTheFileAsItIsNow) {
    TempDir dir;
    sync::TrustStore store(dir / "trust.json");
    ASSERT_TRUE(store.put(kServer, pinWith({{"GT3", 5}, {"Drift", 2}})));
    // A writer that read the file before 5 was accepted writes back 3.
    ASSERT_TRUE(store.put(kServer, pinWith({{"GT3", 3}})));
    auto found = store.find(kServer);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->generations["GT3"], 5u);
    EXPECT_EQ((*found)->generations["Drift"], 2u);

    bool saw = false;
    auto refused = store.put(kServer, pinWith({{"GT3", 9}}), [&](const std::optional<sync::TrustedServer>& now) {
        saw = now && now->generations.at("GT3") == 5;
        return util::Status(util::fail("refused"));
    });
    EXPECT_TRUE(saw);
    EXPECT_FALSE(refused);
    EXPECT_EQ((*store.find(kServer))->generations["GT3"], 5u);
}

TEST(TrustStore, ADamagedFileIsRefusedNamedAndKeptAsideWhenForgotten) {
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    } cases[] = {
        {"byte order mark", "\xEF\xBB\xBF" + goodFile(), true},
        {"trailing comma", goodFile().insert(goodFile().size() - 3, ","), false},
        {"cut off", goodFile().substr(0, goodFile().size() / 2), false},
        {"empty", "", false},
        {"a key that is no key", R"({"servers": {"https://sync.example": {"key": "nope"}}})", false},
        {"a generation that is no number", R"({"servers": {"https://sync.example": {"key": ")" + kKey +
                                               R"(", "generations": {"GT3": "7"}}}})",
         false},
        {"not an object", "[]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir / "trust.json";
        writeFile(file, c.text);
        sync::TrustStore store(file);
        auto found = store.find(kServer);
        if (c.readable) {
            ASSERT_TRUE(found && *found);
            EXPECT_EQ((*found)->generations["GT3"], 7u);
            continue;
        }
        ASSERT_FALSE(found);
        EXPECT_NE(found.error().text().find(file), std::string::npos) << found.error().text();
        // Nothing is written over it...
        EXPECT_FALSE(store.put(kServer, pinWith({{"GT3", 1}})));
        EXPECT_EQ(readFile(file), c.text);
        // ...until it is forgotten: then its text is kept beside it.
        ASSERT_TRUE(store.forget(kServer));
        EXPECT_EQ(readFile(file + ".unreadable"), c.text);
        auto fresh = store.find(kServer);
        ASSERT_TRUE(fresh);
        EXPECT_FALSE(*fresh);
    }
}

TEST(TrustStore, AnAbsentFileHoldsNothing) {
    TempDir dir;
    sync::TrustStore store(dir / "sub/trust.json");
    auto found = store.find(kServer);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    EXPECT_TRUE(store.forget(kServer));
    EXPECT_TRUE(store.put(kServer, pinWith({{"GT3", 1}})));
}
