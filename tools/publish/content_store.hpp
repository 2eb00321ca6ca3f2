// The published files by their digest: OUT/by_hash/<sha256> (and
// <sha256>.vbi2.gz for a block index), hard links beside the generations.
//
// A player reads a manifest and then fetches the files it names. Under
// download_file/ a publish that switches generations changes what those
// paths hold; under by_hash/ an address never changes, and an entry stays
// for a grace period after the last publish that named it. So a player
// whose sync spans a publish, or who got an older manifest from a cache,
// still finds every file its manifest names, and caches may keep them for
// good.
//
// OUT/.velkar-publish-content remembers, per entry no longer named, since
// when; an entry is removed by the first publish after its grace period.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>

#include "util/error.hpp"

namespace velkar::publish {

// How long content stays under its digest after the last publish that named
// it, unless velkar-publish --grace says otherwise. Far longer than a sync
// lasts or a cache in front should keep a manifest.
inline constexpr std::int64_t kDefaultGraceSeconds = 24 * 3600;

class ContentStore {
public:
    // out: the tree's folder (its lock held by the caller).
    static util::Result<ContentStore> open(const std::string& out);

    // Gives file (a published file, or a block index) the name `name` below
    // by_hash/ as a second hard link, unless that name is there already.
    util::Status add(const std::string& name, const std::string& file);
    // The empty file at the empty digest's address, the sign that the server
    // offers content by digest.
    util::Status addEmpty();
    // Waits until the names added are on the disk, before anything names them.
    void sync() const;
    // Called once the tree names exactly `named` (entry names below by_hash/):
    // notes since when every other entry is not named, and removes those
    // whose grace period has passed. A removal that fails is left for the
    // next publish.
    util::Status settle(const std::unordered_set<std::string>& named, std::int64_t now, std::int64_t graceSeconds);

    const std::string& folder() const { return folder_; }
    // Entries removed by settle().
    std::int64_t removed() const { return removed_; }

private:
    ContentStore(std::string folder, std::string record) : folder_(std::move(folder)), record_(std::move(record)) {}
    std::string folder_, record_;
    std::int64_t removed_ = 0;
};

}  // namespace velkar::publish
