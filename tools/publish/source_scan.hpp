// Reading the source folder: one sub-folder per series, every regular file
// below it, with what identifies its content. Symbolic links are published as
// what they point to, but only while that lies inside the series folder: a
// source may be an upload folder of people the admin trusts less than their
// own account, and a link to ~/.ssh/id_ed25519 must not become public.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velkar::publish {

// What the publisher's digest cache compares: a file whose size,
// modification time and inode are unchanged is taken to hold the same bytes.
// Narrower than platform::FileStamp on purpose: publishing hard-links
// sources, which moves their change time, so a stamp with it would miss at
// every run after the first.
struct SourceStamp {
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;  // nanoseconds since 1970-01-01 UTC
    std::uint64_t inode = 0;
    bool operator==(const SourceStamp&) const = default;
};

struct SourceFile {
    std::string rel;   // '/'-separated below the series folder
    std::string path;  // where the content is, free of symbolic links when scanned
    std::uint64_t device = 0;
    unsigned perms = 0;  // permission bits (07777)
    SourceStamp stamp;
};

struct SourceSeries {
    std::string name;
    std::vector<SourceFile> files;  // sorted by rel (byte order)
};

struct SourceScan {
    std::vector<SourceSeries> series;   // sorted by name; empty series left out
    std::vector<std::string> problems;  // anything that stops the publish
    std::vector<std::string> warnings;
};

struct ScanOptions {
    // Publish links whose target lies outside their series folder (or, for a
    // series folder that is a link, outside source) instead of refusing them.
    bool allowOutsideLinks = false;
    // The published tree (absolute, free of links): a folder that is it or
    // lies above it is never followed, whatever allowOutsideLinks says, or
    // every publish would publish the last one into itself.
    std::string out;
};

// Sub-folders whose names start with '.' are not series; files directly in
// source are passed over with a warning, and so is every file named like
// the publisher's own (".velkar-publish…") wherever it lies. source must be absolute and free of
// symbolic links (canonical).
SourceScan scanSource(const std::string& source, const ScanOptions& opt = {});

SourceStamp stampOf(const struct ::stat& st);

}  // namespace velkar::publish
