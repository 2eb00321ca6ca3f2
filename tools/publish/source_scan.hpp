// Reading the source folder: one sub-folder per series, every regular file
// below it (symbolic links followed), with what identifies its content.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velkar::publish {

// What the digest cache compares: a file whose size, modification time and
// inode are unchanged is taken to hold the same bytes.
struct FileStamp {
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;  // nanoseconds since 1970-01-01 UTC
    std::uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

struct SourceFile {
    std::string rel;   // '/'-separated below the series folder
    std::string path;  // as opened
    std::uint64_t device = 0;
    FileStamp stamp;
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

// Sub-folders whose names start with '.' are not series; files directly in
// source are passed over with a warning.
SourceScan scanSource(const std::string& source);

FileStamp stampOf(const struct ::stat& st);

}  // namespace velkar::publish
