// `velkar-publish release`: puts one installer or package of Velkar into a
// release feed (protocol/release_feed.hpp) with its statement, signed by
// the release key (a key pair of `velkar-publish keygen`).
#pragma once

#include <cstdint>
#include <string>

#include "protocol/statement.hpp"
#include "util/error.hpp"

namespace velkar::publish {

struct ReleaseOptions {
    std::string keyFile;   // the release key's private half
    std::string file;      // the installer or .deb
    std::string feed;      // the feed's folder (created when missing)
    std::string version;
    std::string platform;  // "windows-x64", "linux-x64"
    std::string channel = "stable";
    std::string notes;     // the release notes' https:// address, or ""
    std::int64_t published = 0;  // seconds since 1970
};

// Copies the file to <feed>/files/, writes the statement to
// <feed>/versions/<version>/<platform>.release and makes it the channel's
// (<feed>/<channel>/<platform>.release), each file replaced in one step
// (the file first, so a statement never names a file that is not there).
// A channel whose statement names a newer version keeps it.
util::Result<protocol::ReleaseStatement> publishRelease(const ReleaseOptions& opt);

}  // namespace velkar::publish
