// What the client makes of the server's JSON and what the API answers with
// an analysis.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/analyse.hpp"
#include "sync/client.hpp"
#include "util/json.hpp"

using namespace velkar;

// Pins two JSON conversions of the sync client by exact comparison. An analysis result is turned
// into a JSON value and then into text, once with its defaults and once with every list filled, so
// a renamed, reordered or dropped key fails the test. In the other direction, parsed JSON of
// varying shape is flattened into a list of series names.
TEST(AnalysisJson, WritesRecordOrderAndEmptyListsAsArrays) {
    sync::SyncAnalysisResult r;
    EXPECT_EQ(
        util::toJson(sync::toJson(r)),
        R"({"files_to_update":[],"files_skipped":[],"total_bytes_needed":0,"missing_files":0,"hash_mismatches":0,)"
        R"("removals":[],"removals_held":"","conflicts":[],"local_edits":[],"originals_kept":[],"space_needed":0,)"
        R"("space_free":-1,"by_blocks":[]})");
    r.FilesToUpdate.push_back(protocol::FileInfo{"a", 3, 1, "ff"});
    r.FilesSkipped.push_back(protocol::FileInfo{"b", 4, 2, "ee"});
    r.TotalBytesNeed = 3;
    r.Removals.push_back({"cars/x/old.kn5", "backup", true});
    r.RemovalsHeld = "many";
    // The true comes out as "kept":"other", not as a boolean, and the empty fourth member has no
    // key in the expected text.
    r.Conflicts.push_back({"cars/c/livery.dds", "GT4", true, {}, "https://b.example"});
    r.LocalEdits.push_back("cars/a/livery.dds");
    r.OriginalsKept.push_back("content/data.acd");
    r.SpaceNeeded = 3;
    r.SpaceFree = 1024;
    r.ByBlocks.push_back({"tracks/t/t.kn5", 140, 3});
    EXPECT_EQ(util::toJson(sync::toJson(r)),
              R"({"files_to_update":[{"relative_path":"a","size":3,"mtime":1,"hash":"ff"}],)"
              R"("files_skipped":[{"relative_path":"b","size":4,"mtime":2,"hash":"ee"}],)"
              R"("total_bytes_needed":3,"missing_files":0,"hash_mismatches":0,)"
              R"("removals":[{"relative_path":"cars/x/old.kn5","action":"backup","restores_original":true}],)"
              R"("removals_held":"many",)"
              R"("conflicts":[{"relative_path":"cars/c/livery.dds","other_series":"GT4","kept":"other",)"
              R"("other_server":"https://b.example"}],)"
              R"("local_edits":["cars/a/livery.dds"],"originals_kept":["content/data.acd"],)"
              R"("space_needed":3,"space_free":1024,)"
              R"("by_blocks":[{"relative_path":"tracks/t/t.kn5","size":140,"fetch":3}]})");
}

TEST(SeriesNames, CollectedFromAnyShape) {
    // The parse result is dereferenced unchecked, so each text passed in must hold a parsable
    // value.
    auto names = [](const char* text) { return sync::collectSeriesNames(*util::parseFirstValue(text)); };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(R"(["A","B"])"), (V{"A", "B"}));
    EXPECT_EQ(names(R"("C")"), (V{"C"}));
    EXPECT_EQ(names("null"), V{});
    EXPECT_EQ(names("[]"), V{});
    EXPECT_EQ(names("{}"), V{});
    // Numbers, booleans and null yield no name, but an empty string is kept as one.
    EXPECT_EQ(names("[1,true,null,\"\"]"), (V{""}));
    EXPECT_EQ(names(R"({"A":1,"B":2})"), (V{"A", "B"}));
    // Repeats are kept: the key, the "name" value, then what the member holds.
    V expected{"x", "y", "z", "GT3", "name", "GT3", "Drift", " a "};
    // All keys of the outer object come first (x, y, z), then each member's content in turn; " a "
    // keeps its blanks.
    EXPECT_EQ(names(R"({"x":{"name":"GT3"},"y":"Drift","z":[" a "]})"), expected);
}
