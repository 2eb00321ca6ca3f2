// Names a published tree may carry: what Windows can store and JSON can carry.
#include <gtest/gtest.h>

#include "names.hpp"

using velkar::publish::caseCollisions;
using velkar::publish::unpublishableName;

TEST(PublishNames, WindowsStorableUtf8NamesOnly) {
    for (const char* ok : {"100% grip.ini", "a b.kn5", "ü_car.kn5", "com10", "console.ini", "lpt0", ".hidden",
                           "name.with.dots", "aux_car", "#1 & more"})
        EXPECT_EQ(unpublishableName(ok), std::nullopt) << ok;
    for (const char* bad : {"a\nb", "tab\there", "a:b",       "a\\b",         "what?",    "star*",   "pipe|",
                            "<x>",  "q\"uote",   "trailing.", "trailing ",    "CON",      "nul.txt", "Com1.kn5",
                            "lpt9", "aux .ini",  "\xC3\x28",  "\xED\xA0\x80", "\xC0\xAF", "\x7F"})
        EXPECT_NE(unpublishableName(bad), std::nullopt) << bad;
}

TEST(PublishNames, CaseCollisionsOfFilesAndFolders) {
    EXPECT_TRUE(caseCollisions({"cars/a.kn5", "cars/b.kn5", "tracks/a.kn5"}).empty());
    auto files = caseCollisions({"cars/A.kn5", "cars/a.kn5"});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], std::make_pair(std::string("cars/A.kn5"), std::string("cars/a.kn5")));
    // A folder spelt two ways is one folder on Windows, reported once.
    auto folders = caseCollisions({"Cars/x.kn5", "Cars/y.kn5", "cars/z.kn5", "cars/w.kn5"});
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0], std::make_pair(std::string("Cars"), std::string("cars")));
    // A file and a folder of the same name.
    EXPECT_EQ(caseCollisions({"data", "DATA/x.ini"}).size(), 1u);
}
