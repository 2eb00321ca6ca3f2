#include <gtest/gtest.h>

#include <sys/stat.h>

#include "discovery/discovery.hpp"
#include "discovery/game_exe_picker.hpp"
#include "util/path.hpp"
#include "support/isolated_test.hpp"

namespace velkar {
namespace {

using test::readFile;
namespace fs = std::filesystem;

const char* kTail = "steamapps/common/assettocorsa/AssettoCorsa.exe";

class DiscoveryTest : public test::IsolatedTest {
protected:
    std::string game(const std::string& base) {
        sb.write(fs::path(base) / kTail, "MZ");
        return (sb.root() / base / kTail).string();
    }
    std::string abs(const std::string& rel) const { return (sb.root() / rel).string(); }
    // The variables, all unset at first but HOME, the sandbox's.
    discovery::SearchEnvironment places = homeOnly(sb.home().string());
    static discovery::SearchEnvironment homeOnly(std::string home) {
        discovery::SearchEnvironment e;
        e.home = std::move(home);
        return e;
    }
};

TEST_F(DiscoveryTest, NothingAnywhere) {
    auto r = discovery::autoDiscoverAssettoCorsa(places);
    EXPECT_EQ(r.best, "");
    EXPECT_TRUE(r.candidates.empty());
}

// The usual Linux Steam (linked ~/.steam/steam), a Proton library listed
// with escaped and unusual spellings, the environment, and STEAM.
TEST_F(DiscoveryTest, OrderUniquenessAndLibraries) {
    const std::string native = game("home/.local/share/Steam");
    fs::create_directories(sb.root() / "home/.steam");
    fs::create_directory_symlink(sb.root() / "home/.local/share/Steam", sb.root() / "home/.steam/steam");
    const std::string lib = game("games/Steam Library");
    const std::string flatpakLib = game("flatlib");
    sb.mkdir("games/empty library");
    sb.mkdir("games/AssettoCorsaDir/steamapps/common/assettocorsa/AssettoCorsa.exe");  // a folder, not the game
    const std::string pf = game("pf/Steam");
    const std::string steamEnv = game("steamenv");

    // A vdf line per case: escaped backslash (harmless on Linux paths), key
    // and value split by tabs, a missing folder, a folder without the game,
    // a folder named like the game, the same library spelled twice, a
    // trailing CR.
    sb.write("home/.local/share/Steam/steamapps/libraryfolders.vdf",
             "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n"
             "\t\t\"path\"\t\t\"" +
                 abs("home/.local/share/Steam") +
                 "\"\n"
                 "\t\t\"label\"\t\t\"\"\n\t}\n"
                 "\t\"1\" { \"path\" \"" +
                 abs("missing") +
                 "\" }\n"
                 "\t\"2\" { \"path\" \"" +
                 abs("games/empty library") +
                 "\" }\n"
                 "\t\"3\" { \"path\"  \"" +
                 abs("games/AssettoCorsaDir") +
                 "\" }\r\n"
                 "\t\"4\" { \"path\" \"" +
                 abs("games/Steam Library") +
                 "\" }\n"
                 "\t\"5\" { \"path\" \" " +
                 abs("games/./Steam Library/") +
                 " \" }\n"
                 "}\n");
    sb.write("home/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/libraryfolders.vdf",
             "\"path\" \"" + abs("flatlib") + "\"\n");
    places.programFilesUpper = abs("pf");
    places.programW6432 = abs("pf") + "/";  // a second spelling of the same folder
    places.steam = abs("steamenv");

    auto r = discovery::autoDiscoverAssettoCorsa(places);
    EXPECT_EQ(r.candidates, (std::vector<std::string>{pf, native, lib, flatpakLib, steamEnv}));
    EXPECT_EQ(r.best, pf);
}

TEST_F(DiscoveryTest, SteamRootsFromEnvironmentAndFixedPlaces) {
    sb.mkdir("pfx86/Steam");
    sb.mkdir("home/.local/share/Steam");
    places.programFilesX86 = abs("pfx86");
    places.programFiles = abs("nosuch");
    EXPECT_EQ(discovery::guessSteamRoots(places),
              (std::vector<std::string>{abs("pfx86") + "/Steam", abs("home/.local/share/Steam")}));
}

TEST_F(DiscoveryTest, LibraryFile) {
    sb.mkdir("lib a");
    sb.mkdir("lib\\b");  // a name holding a backslash, written escaped in the file
    auto vdf = sb.write("libraryfolders.vdf",
                        "\"path\"\"" + abs("lib a") +
                            "\"\n"  // no white space between
                            "x \"path\" \"" +
                            abs("lib\\\\b") +
                            "\" y\n"           // escaped, text around
                            "\"path\" \"\"\n"  // empty value
                            "\"Path\" \"" +
                            abs("lib a") + "\"\n"  // other letter case: not the key
                            + std::string(70 * 1024, 'x') +
                            "\n"  // over-long line ends the reading
                            "\"path\" \"" +
                            abs("lib a") + "\"\n");
    std::vector<std::string> seen;
    discovery::parseLibraryFolders(vdf.string(), [&](const std::string& p) { seen.push_back(p); });
    EXPECT_EQ(seen, (std::vector<std::string>{abs("lib a"), abs("lib\\b")}));

    seen.clear();
    discovery::parseLibraryFolders(abs("no-such.vdf"), [&](const std::string& p) { seen.push_back(p); });
    EXPECT_TRUE(seen.empty());
}

TEST_F(DiscoveryTest, LibraryFileIsReadInBoundedLines) {
    sb.mkdir("lib");
    const std::string entry = "\"path\" \"" + abs("lib") + "\"";
    // A line of exactly the limit (its CR not counted) is still read.
    const std::string atLimit = std::string(64 * 1024 - entry.size(), ' ') + entry;
    auto vdf = sb.write("at-limit.vdf", atLimit + "\r\n" + atLimit);
    std::vector<std::string> seen;
    auto collect = [&](const std::string& p) { seen.push_back(p); };
    discovery::parseLibraryFolders(vdf.string(), collect);
    EXPECT_EQ(seen, (std::vector<std::string>{abs("lib"), abs("lib")}));

    // Files without an end or without line breaks: nothing is visited, and
    // the reading neither blocks nor grows without bound.
    seen.clear();
    fs::create_symlink("/dev/zero", sb.root() / "zero.vdf");
    discovery::parseLibraryFolders(abs("zero.vdf"), collect);
    ASSERT_EQ(::mkfifo(abs("fifo.vdf").c_str(), 0600), 0);
    discovery::parseLibraryFolders(abs("fifo.vdf"), collect);
    sb.write("one-long-line.vdf", std::string(3 * 64 * 1024, 'x') + entry + "\n");
    discovery::parseLibraryFolders(abs("one-long-line.vdf"), collect);
    EXPECT_TRUE(seen.empty());
}

TEST_F(DiscoveryTest, FileExists) {
    auto file = sb.write("f", "x");
    EXPECT_TRUE(discovery::fileExists(file.string()));
    EXPECT_FALSE(discovery::fileExists(""));
    EXPECT_FALSE(discovery::fileExists(sb.root().string()));
    EXPECT_FALSE(discovery::fileExists(abs("nothing")));
    EXPECT_FALSE(discovery::fileExists(file.string() + std::string(1, '\0') + "tail"));
    fs::create_symlink(file, sb.root() / "link");
    EXPECT_TRUE(discovery::fileExists(abs("link")));
}

// The dialog opens where the game is: the stored root while it is a folder,
// else the folder discovery finds the game in, else Program Files.
TEST_F(DiscoveryTest, TheFileDialogStartsWhereTheGameIs) {
    const std::string fallback = abs("Program Files");
    EXPECT_EQ(discovery::fileDialogStartFolder("", places, fallback), fallback);
    const std::string found = game("home/.local/share/Steam");
    const std::string foundFolder = util::utf8Of(util::pathFromUtf8(found).parent_path());
    EXPECT_EQ(discovery::fileDialogStartFolder("", places, fallback), foundFolder);
    EXPECT_EQ(discovery::fileDialogStartFolder(abs("gone"), places, fallback), foundFolder);
    sb.mkdir("games/ac");
    EXPECT_EQ(discovery::fileDialogStartFolder(abs("games/ac"), places, fallback), abs("games/ac"));
}

TEST(FileDialogTitle, InTheStoredLanguage) {
    EXPECT_EQ(discovery::fileDialogTitle("de"), "AssettoCorsa.exe auswählen");
    EXPECT_EQ(discovery::fileDialogTitle("en"), "Choose AssettoCorsa.exe");
    EXPECT_EQ(discovery::fileDialogTitle(""), "Choose AssettoCorsa.exe");
    EXPECT_EQ(discovery::fileDialogTitle("DE"), "Choose AssettoCorsa.exe");
    EXPECT_EQ(discovery::fileDialogTitle("hu"), "Válaszd ki az AssettoCorsa.exe fájlt");
}

TEST(NormalizePath, Cases) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  \"C:\\Games\\assettocorsa\\AssettoCorsa.exe\" \t", "C:\\Games\\assettocorsa\\AssettoCorsa.exe"},
        {"\"\"\"/a/b.exe\"\"", "/a/b.exe"},
        {"/a/\"quoted\"/b.exe", "/a/\"quoted\"/b.exe"},
        {"file:///C:/Games/AssettoCorsa.exe", "/C:/Games/AssettoCorsa.exe"},
        {"file://C:/Games/My%20Games/AssettoCorsa.exe", "C:/Games/My Games/AssettoCorsa.exe"},
        {"C:\\Games\\%41ssetto\\AssettoCorsa.exe", "C:\\Games\\Assetto\\AssettoCorsa.exe"},
        {"C:\\Games\\100%\\AssettoCorsa.exe", "C:\\Games\\100%\\AssettoCorsa.exe"},
        {" file://C:/50%zz/x%20y", "C:/50%zz/x%20y"},
        {"/a/b%4", "/a/b%4"},
        {"/a+b/c", "/a+b/c"},
        {"FILE://C:/x.exe", "FILE://C:/x.exe"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(discovery::normalizePath(c.in), c.out) << c.in;
}

TEST(CleanPath, Cases) {
    EXPECT_EQ(util::cleanNativePath("/a//b/./c/../d/"), "/a/b/d");
    EXPECT_EQ(util::cleanNativePath("/"), "/");
    EXPECT_EQ(util::cleanNativePath("a/.."), ".");
}

}  // namespace
}  // namespace velkar
