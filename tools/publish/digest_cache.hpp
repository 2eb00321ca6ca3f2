// Digests remembered between runs, so that an unchanged file is not read again.
#pragma once

#include <string>
#include <unordered_map>

#include "source_scan.hpp"
#include "util/error.hpp"

namespace velkar::publish {

class DigestCache {
public:
    // A missing or unreadable cache file is an empty cache: everything is
    // hashed again, nothing else changes.
    static DigestCache load(const std::string& path);

    // The remembered digest when the file's stamp is the one it was hashed with.
    const std::string* find(const std::string& series, const std::string& rel, const FileStamp& stamp) const;
    void put(const std::string& series, const std::string& rel, const FileStamp& stamp, std::string digest);

    // Keeps only the entries put since load (files that no longer exist drop out).
    util::Status save(const std::string& path) const;

private:
    struct Entry {
        FileStamp stamp;
        std::string digest;
    };
    static std::string key(const std::string& series, const std::string& rel) { return series + '\0' + rel; }
    std::unordered_map<std::string, Entry> old_;
    std::unordered_map<std::string, Entry> current_;
};

}  // namespace velkar::publish
