// A community's profile: one small JSON file beside the series list
// (community.json) with the community's name, web site, support contact and
// the web origins of its server manager, which may frame the page's acsm
// variant and call the local API. Written by velkar-publish, read by Velkar;
// both hold it to the same bounds.
//
//   {"name": "Example Racing", "website": "https://example.org",
//    "support": "mailto:help@example.org", "origins": ["https://acsm.example.org"],
//    "release_mirror": "velkar-releases"}
//
// release_mirror, when set, names a folder below the sync server's base URL
// that mirrors Velkar's release feed (release_feed.hpp); Velkar asks it
// before the build's feed. It is written only when set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velkar::protocol {

inline constexpr std::size_t kMaxCommunityProfileBytes = 16 * 1024;
inline constexpr std::size_t kMaxCommunityNameBytes = 120;
inline constexpr std::size_t kMaxCommunityLinkBytes = 256;
inline constexpr std::size_t kMaxCommunityOrigins = 8;

struct CommunityProfile {
    std::string name;                  // shown in the page; may be empty
    std::string website;               // "" or an https:// address
    std::string support;               // "", an https:// address, a mailto: address or an e-mail address
    std::vector<std::string> origins;  // https://host[:port], lower case, no loopback host, no repeats
    std::string releaseMirror;         // "" or a relative folder path (see isReleaseMirrorPath)
    bool operator==(const CommunityProfile&) const = default;
};

// Reads and checks the file's text: the whole profile is refused (the error
// names the first fault) when any member breaks the bounds above. Members it
// does not know are passed over.
util::Result<CommunityProfile> parseCommunityProfile(std::string_view text);
// The file's text: the four members in this order, compact.
std::string encodeCommunityProfile(const CommunityProfile& p);

// Whether text is a folder path a profile may name as its release mirror:
// 1 to 128 bytes of '/'-separated pieces of letters, digits, '.', '_', '-',
// no piece empty, "." or "..".
bool isReleaseMirrorPath(std::string_view text);

// Whether text is an https origin a profile may name (the form a browser
// sends in Origin: https, a lower-case host name, an optional port).
bool isCommunityOrigin(std::string_view text);

}  // namespace velkar::protocol
