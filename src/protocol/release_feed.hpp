// Where a release feed keeps its statements and files, below the feed's base
// URL (the build's feed, or a community's mirror of it on its sync server):
//
//   <channel>/<platform>.release           the channel's newest release
//   versions/<version>/<platform>.release  every release by its version
//   files/<file>                           the installers and packages
//
// A mirror copies the feed's folder as it is: the statements carry their
// signatures, so the host that serves them decides nothing.
#pragma once

#include <string>
#include <string_view>

namespace velkar::protocol::release_feed {

inline constexpr std::string_view kStatementExtension = ".release";
inline constexpr std::string_view kVersionsFolder = "versions";
inline constexpr std::string_view kFilesFolder = "files";

// Paths below the feed's root ('/'-separated); the pieces are the statement's
// own (a channel, a platform, a version, a file name: no '/' or "..").
std::string channelStatementPath(std::string_view channel, std::string_view platform);
std::string versionStatementPath(std::string_view version, std::string_view platform);
std::string filePath(std::string_view file);

// The same under a base URL (trailing slashes dropped).
std::string channelStatementURL(std::string_view feedURL, std::string_view channel, std::string_view platform);
std::string versionStatementURL(std::string_view feedURL, std::string_view version, std::string_view platform);
std::string fileURL(std::string_view feedURL, std::string_view file);

}  // namespace velkar::protocol::release_feed
