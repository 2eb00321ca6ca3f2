// Digests of source files remembered between runs, so that an unchanged file
// is not read again. Not the desktop's sync::DigestCache: this one is keyed by
// series and path below it, compares a SourceStamp, and keeps a text file
// that admins may read; the desktop's is keyed by absolute path, checks the
// change time too, and keeps a checksummed binary file.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "source_scan.hpp"
#include "util/error.hpp"

namespace velkar::publish {

class SourceDigestCache {
public:
    // A missing or unreadable cache file is an empty cache: everything is
    // hashed again, nothing else changes.
    static SourceDigestCache load(const std::string& path);

    // The remembered digest when the file's stamp is the one it was hashed with.
    const std::string* find(const std::string& series, const std::string& rel, const SourceStamp& stamp) const;
    // Remembers a digest read from a file, unless the file changed within
    // platform::kRacyWindowNs before the read began (readStartNs, on the
    // file-time clock): a second change in the same time-stamp tick would
    // leave the stamp as it was, so such a file is read again next time.
    void put(const std::string& series, const std::string& rel, const SourceStamp& stamp, std::string digest,
             std::int64_t readStartNs);

    // Keeps only the entries put since load (files that no longer exist drop out).
    util::Status save(const std::string& path) const;

private:
    struct Entry {
        SourceStamp stamp;
        std::string digest;
    };
    static std::string key(const std::string& series, const std::string& rel) { return series + '\0' + rel; }
    std::unordered_map<std::string, Entry> old_;
    std::unordered_map<std::string, Entry> current_;
};

}  // namespace velkar::publish
