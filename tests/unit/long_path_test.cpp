// The extended-length form of Windows paths ("\\?\C:\…"), which file calls
// need past 260 characters: pure text rules, tested on every system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/long_path.hpp"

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

}  // namespace
}  // namespace velkar
