/*
 * Turns the JSON text of a community profile into a checked struct, and such a struct back into
 * text. Parsing takes one member after another and stops at the first fault, so a caller gets
 * either a whole profile or an error. Small predicates, which share no state, decide what a link,
 * an e-mail address, an origin or a folder path may look like. Encoding checks nothing, so a
 * struct filled in by hand has to keep the same rules to be read back.
 */
#include "protocol/community_profile.hpp"

#include <algorithm>
#include <charconv>

#include "util/json.hpp"
#include "util/text.hpp"

namespace velkar::protocol {
namespace json = util::json;

namespace {

// Works on bytes, so the text need not be valid UTF-8. The name may hold plain spaces; links and
// addresses may not.
bool hasControlOrBlank(std::string_view s, bool blankAllowed) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || (!blankAllowed && c == ' ')) return true;
    // C1 controls and the bidirectional overrides, which could make a name
    // read as something else, in their UTF-8 forms.
    for (std::string_view bad : {"\xe2\x80\xae", "\xe2\x80\xad", "\xe2\x81\xa6", "\xe2\x81\xa7", "\xe2\x81\xa8",
                                 "\xe2\x81\xa9", "\xe2\x80\xaa", "\xe2\x80\xab", "\xe2\x80\xac"})
        if (s.find(bad) != std::string_view::npos) return true;
    // Looks at byte pairs, since 0x85 alone may be the tail of a harmless character: C2 85 is
    // refused, C3 85 is not. The bound i + 1 < size also holds for an empty string, where size - 1
    // would wrap around.
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) == 0xc2 && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9f)
            return true;
    return false;
}

bool isHostName(std::string_view host) {
    // Takes lower case only: the link and e-mail checks lower the host first, while
    // isCommunityOrigin passes it as written and so refuses capitals. The empty test has to
    // precede front() and back().
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.' || host.front() == '-')
        return false;
    for (unsigned char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    return host.find("..") == std::string_view::npos;
}

bool isLoopbackHost(std::string_view host) {
    return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "0.0.0.0";
}

bool isHttpsLink(std::string_view s) {
    if (!s.starts_with("https://")) return false;
    std::string_view rest = s.substr(8);
    // Without a delimiter, find_first_of gives npos and the whole rest is the host. Only the
    // checked copy is lowered; the link keeps its spelling.
    std::string_view host = rest.substr(0, rest.find_first_of("/:?#"));
    return isHostName(util::toLowerAscii(host)) && !hasControlOrBlank(s, false);
}

bool isEmailAddress(std::string_view s) {
    auto at = s.find('@');
    if (at == 0 || at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos) return false;
    return isHostName(util::toLowerAscii(s.substr(at + 1))) && !hasControlOrBlank(s, false);
}

// An absent, null or blank member gives an empty string, not an error. The limit counts bytes
// after trimming, so 60 two-byte letters just fit a limit of 120.
util::Result<std::string> stringMember(const json::object& o, std::string_view key, std::size_t limit) {
    const json::value* v = util::findMember(o, key);
    if (!v || v->is_null()) return std::string();
    if (!v->is_string()) return util::fail(std::string(key) + " is not a text");
    std::string s(util::trimSpace(std::string_view(v->get_string())));
    if (s.size() > limit) return util::fail(std::string(key) + " is longer than " + std::to_string(limit) + " bytes");
    return s;
}

}  // namespace

bool isCommunityOrigin(std::string_view text) {
    if (!text.starts_with("https://")) return false;
    std::string_view rest = text.substr(8);
    std::string_view host = rest, port;
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        unsigned n = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
        // The whole port must be a number: in "8443/" from_chars stops at the slash and end falls
        // short. Browsers leave the default port out of Origin and write no leading zeros, so
        // ":443" or ":08443" could never match one.
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535 ||
            port.front() == '0' || n == 443)
            return false;
    }
    return isHostName(host) && !isLoopbackHost(host);
}

util::Result<CommunityProfile> parseCommunityProfile(std::string_view text) {
    if (text.size() > kMaxCommunityProfileBytes)
        return util::fail("the profile is larger than " + std::to_string(kMaxCommunityProfileBytes) + " bytes");
    auto v = util::parseWhole(text, 8);
    if (!v) return util::fail("the profile is no JSON: " + v.error().text());
    if (!v->is_object()) return util::fail("the profile is no JSON object");
    const auto& o = v->get_object();
    CommunityProfile p;
    auto name = stringMember(o, "name", kMaxCommunityNameBytes);
    if (!name) return std::unexpected(name.error());
    if (hasControlOrBlank(*name, true)) return util::fail("name holds a control character");
    p.name = std::move(*name);
    auto website = stringMember(o, "website", kMaxCommunityLinkBytes);
    if (!website) return std::unexpected(website.error());
    if (!website->empty() && !isHttpsLink(*website)) return util::fail("website is no https:// address");
    p.website = std::move(*website);
    auto support = stringMember(o, "support", kMaxCommunityLinkBytes);
    if (!support) return std::unexpected(support.error());
    if (!support->empty() && !isHttpsLink(*support) &&
        !(support->starts_with("mailto:") && isEmailAddress(std::string_view(*support).substr(7))) &&
        !isEmailAddress(*support))
        return util::fail("support is no https:// address, mailto: address or e-mail address");
    p.support = std::move(*support);
    if (const json::value* list = util::findMember(o, "origins"); list && !list->is_null()) {
        if (!list->is_array()) return util::fail("origins is not a list");
        for (const auto& e : list->get_array()) {
            if (!e.is_string()) return util::fail("origins holds something that is not a text");
            std::string origin(e.get_string());
            // Unlike the website, an origin is neither trimmed nor lowered: it has to be in its
            // final form already.
            if (!isCommunityOrigin(origin))
                return util::fail("origins: \"" + util::escapeControls(origin) +
                                  "\" is no https origin (https://host or https://host:port, lower case, no path, "
                                  "no loopback host)");
            if (std::find(p.origins.begin(), p.origins.end(), origin) == p.origins.end())
                p.origins.push_back(std::move(origin));
        }
        // Repeats are gone by now, so nine entries of which two are equal leave eight and pass.
        if (p.origins.size() > kMaxCommunityOrigins)
            return util::fail("origins names more than " + std::to_string(kMaxCommunityOrigins) + " origins");
    }
    if (const json::value* mirror = util::findMember(o, "release_mirror"); mirror && !mirror->is_null()) {
        // An empty string is refused here rather than read as unset; only a missing or null member
        // means no mirror.
        if (!mirror->is_string() || !isReleaseMirrorPath(std::string_view(mirror->get_string())))
            return util::fail("release_mirror is no folder path below the sync server (letters, digits, '.', '_', "
                              "'-' and '/')");
        p.releaseMirror = std::string(mirror->get_string());
    }
    return p;
}

bool isReleaseMirrorPath(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    while (true) {
        const auto piece = text.substr(0, text.find('/'));
        if (piece.empty() || piece == "." || piece == "..") return false;
        for (unsigned char c : piece)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-'))
                return false;
        if (piece.size() == text.size()) return true;
        // A piece shorter than text ends at a '/', so this substr stays in range. For "a/" it
        // leaves an empty text, whose empty piece then fails; a leading or doubled slash fails the
        // same way.
        text = text.substr(piece.size() + 1);
    }
}

std::string encodeCommunityProfile(const CommunityProfile& p) {
    json::object o;
    o.emplace("name", p.name);
    o.emplace("website", p.website);
    o.emplace("support", p.support);
    o.emplace("origins", util::stringList(p.origins, util::EmptyList::Array));
    // Has to be left out when empty, because parseCommunityProfile refuses an empty path and with
    // it the whole profile.
    if (!p.releaseMirror.empty()) o.emplace("release_mirror", p.releaseMirror);
    return util::toJson(o);
}

}  // namespace velkar::protocol
