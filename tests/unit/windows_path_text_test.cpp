// Windows path texts, tested on every system: the extended-length form
// ("\\?\C:\…") that file calls need past 260 characters, and the user's
// PATH list the installer's option changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/long_path.hpp"
#include "platform/user_path.hpp"

namespace velkar {
namespace {

TEST(LongPath, AbsolutePathsGetThePrefixAndTheSystemsClean) {
    struct Case {
        std::string in, want;
    };
    const std::vector<Case> cases = {
        {"C:\\Games\\assettocorsa\\content", "\\\\?\\C:\\Games\\assettocorsa\\content"},
        // The engine joins the root and a manifest's '/'-path.
        {"C:\\Program Files (x86)\\Steam\\steamapps\\common\\assettocorsa/content/cars/a/skins/b.dds.part",
         "\\\\?\\C:\\Program Files (x86)\\Steam\\steamapps\\common\\assettocorsa\\content\\cars\\a\\skins\\b.dds.part"},
        {"d:/Játékok//Rennspiel Ü/./x", "\\\\?\\d:\\Játékok\\Rennspiel Ü\\x"},
        {"C:\\a\\b\\..\\c\\", "\\\\?\\C:\\a\\c"},
        {"C:\\..\\..\\a", "\\\\?\\C:\\a"},  // ".." never leaves the drive
        {"C:\\", "\\\\?\\C:\\"},
        {"C:\\ac\\skin. \\a.dds.", "\\\\?\\C:\\ac\\skin\\a.dds"},  // as the system reads the names
        {"C:/", "\\\\?\\C:\\"},
        {"\\\\server\\share\\ac\\..\\content", "\\\\?\\UNC\\server\\share\\content"},
        {"//server/share/a/../../..", "\\\\?\\UNC\\server\\share"},  // nor the share
        {"\\\\server\\share", "\\\\?\\UNC\\server\\share"},
        // Unchanged: already extended, devices, relative and drive-relative
        // paths, a server without a share.
        {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
        {"\\\\?\\UNC\\s\\x", "\\\\?\\UNC\\s\\x"},
        {"\\\\.\\pipe\\velkar", "\\\\.\\pipe\\velkar"},
        {"content\\cars", "content\\cars"},
        {"C:relative", "C:relative"},
        {"\\rooted", "\\rooted"},
        {"\\\\server", "\\\\server"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::extendedLengthPath(c.in), c.want) << c.in;
}

TEST(LongPath, ADeepSkinFolderKeepsEveryElement) {
    std::string path = "C:\\Program Files (x86)\\Steam\\steamapps\\common\\assettocorsa";
    std::string want = "\\\\?\\" + path;
    for (int i = 0; i < 30; ++i) {
        path += "/skin_folder_" + std::to_string(i);
        want += "\\skin_folder_" + std::to_string(i);
    }
    ASSERT_GT(path.size(), 260u);
    EXPECT_EQ(platform::extendedLengthPath(path), want);
}

// The whole list survives, however long (an installer's 1024-character
// strings would cut it); the folder is found whatever its letter case or
// trailing separator.
TEST(UserPath, AddsOnceAndRemovesEveryWayOfWritingTheFolder) {
    const std::string dir = "C:\\Users\\Jörg\\AppData\\Local\\Programs\\Velkar";
    std::string longList;
    for (int i = 0; i < 120; ++i) longList += "C:\\Tools\\tool" + std::to_string(i) + ";";
    longList += "%USERPROFILE%\\bin";
    ASSERT_GT(longList.size(), 1024u);
    struct Case {
        std::string list, with, without;
    };
    const std::vector<Case> cases = {
        {"", dir, ""},
        {"C:\\a;D:\\b", "C:\\a;D:\\b;" + dir, "C:\\a;D:\\b"},
        {"C:\\a;", "C:\\a;" + dir, "C:\\a;"},
        {"c:\\users\\jörg\\appdata\\local\\programs\\velkar\\;C:\\a",
         "c:\\users\\jörg\\appdata\\local\\programs\\velkar\\;C:\\a", "C:\\a"},
        {dir + ";C:\\a;" + dir + "/", dir + ";C:\\a;" + dir + "/", "C:\\a"},
        {"C:\\a;;C:\\Velkarx", "C:\\a;;C:\\Velkarx;" + dir, "C:\\a;;C:\\Velkarx"},
        {longList, longList + ";" + dir, longList},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::pathListWith(c.list, dir), c.with) << c.list;
        EXPECT_EQ(platform::pathListWithout(c.list, dir), c.without) << c.list;
    }
}

}  // namespace
}  // namespace velkar
