/*
 * Builds the addresses of a release feed in two steps. The path functions join the raw pieces with
 * '/', and the URL functions pass those same paths through under, which escapes them piece by
 * piece behind the base URL. A change to a path function therefore changes its URL as well.
 */
#include "protocol/release_feed.hpp"

#include "util/url.hpp"

namespace velkar::protocol::release_feed {
namespace {

std::string base(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

std::string under(std::string_view url, std::string_view path) {
    // Each piece escaped on its own; the pieces hold no '/' of their own.
    std::string out = base(url);
    // Takes one piece per round: "files/a" adds "/files", then "/a".
    while (!path.empty()) {
        const auto piece = path.substr(0, path.find('/'));
        out += "/" + util::escapePathSegment(piece);
        // A piece shorter than what is left has a '/' behind it, which the + 1 skips. Otherwise it
        // was the last piece, and the empty view ends the loop.
        path = piece.size() < path.size() ? path.substr(piece.size() + 1) : std::string_view();
    }
    return out;
}

}  // namespace

std::string channelStatementPath(std::string_view channel, std::string_view platform) {
    return std::string(channel) + "/" + std::string(platform) + std::string(kStatementExtension);
}

std::string versionStatementPath(std::string_view version, std::string_view platform) {
    return std::string(kVersionsFolder) + "/" + std::string(version) + "/" + std::string(platform) +
           std::string(kStatementExtension);
}

std::string filePath(std::string_view file) { return std::string(kFilesFolder) + "/" + std::string(file); }

std::string channelStatementURL(std::string_view feedURL, std::string_view channel, std::string_view platform) {
    return under(feedURL, channelStatementPath(channel, platform));
}

std::string versionStatementURL(std::string_view feedURL, std::string_view version, std::string_view platform) {
    return under(feedURL, versionStatementPath(version, platform));
}

std::string fileURL(std::string_view feedURL, std::string_view file) { return under(feedURL, filePath(file)); }

}  // namespace velkar::protocol::release_feed
