/*
 * Builds the addresses of a published tree by joining the fixed folder and extension constants
 * with series names, entry paths and digests. The Path functions put names in unescaped, while the
 * URL functions escape series names and entry paths before joining. Functions that take a digest
 * check it first and return "" when it is malformed, so a caller must test for an empty result
 * before using it. A content URL is the matching content path behind the base, since a checked
 * digest has nothing to escape. joinableServerURL stands apart: it judges an address given as text
 * and can fail with a message.
 */
#include "protocol/layout.hpp"

#include "util/url.hpp"

namespace velkar::protocol::layout {
namespace {

// Upper-case digits are refused, so one digest has one address. The check also keeps '/' and ".."
// out of the paths built from a digest.
bool isHexDigest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Unused pieces default to empty and add nothing. An address of more than five pieces nests one
// join in another; the inner string lives until the outer call has copied it.
std::string join(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {},
                 std::string_view e = {}) {
    std::string out;
    out.reserve(a.size() + b.size() + c.size() + d.size() + e.size());
    out.append(a).append(b).append(c).append(d).append(e);
    return out;
}

}  // namespace

// The form is appended as given and is not compared with kManifestForms.
std::string manifestPath(std::string_view series, std::string_view form) {
    return join(kManifestFolder, "/", series, form);
}

std::string statementPath(std::string_view series) { return join(kManifestFolder, "/", series, kStatementExtension); }

std::string generationNotePath(std::string_view series) {
    return join(kManifestFolder, "/", series, kGenerationNoteExtension);
}

std::string filePath(std::string_view series, std::string_view relPath) {
    return join(kFileFolder, "/", series, "/", relPath);
}

std::string blockIndexFolderPath(std::string_view series) { return join(kBlockIndexFolder, "/", series); }

std::string blockIndexPath(std::string_view series, std::string_view sha256) {
    if (!isHexDigest(sha256)) return {};
    return join(kBlockIndexFolder, "/", series, "/", join(sha256, kBlockIndexExtension));
}

std::string fineSumsPath(std::string_view series, std::string_view sha256) {
    if (!isHexDigest(sha256)) return {};
    return join(kBlockIndexFolder, "/", series, "/", join(sha256, kFineSumsExtension));
}

std::string contentPath(std::string_view sha256) {
    if (!isHexDigest(sha256)) return {};
    return join(kContentFolder, "/", sha256);
}

std::string contentIndexPath(std::string_view sha256) {
    if (!isHexDigest(sha256)) return {};
    return join(kContentFolder, "/", sha256, kBlockIndexExtension);
}

std::string contentFineSumsPath(std::string_view sha256) {
    if (!isHexDigest(sha256)) return {};
    return join(kContentFolder, "/", sha256, kFineSumsExtension);
}

std::string seriesListURL(std::string_view baseURL) {
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
    return join(baseURL, "/", kSeriesList);
}

std::string manifestURL(std::string_view baseURL, std::string_view series) {
    return join(baseURL, "/", kManifestFolder, "/", join(util::escapePathSegment(series), kManifestExtension));
}

std::string statementURL(std::string_view baseURL, std::string_view series) {
    return join(baseURL, "/", kManifestFolder, "/", join(util::escapePathSegment(series), kStatementExtension));
}

std::string generationNoteURL(std::string_view baseURL, std::string_view series) {
    return join(baseURL, "/", kManifestFolder, "/",
                join(util::escapePathSegment(series), kGenerationNoteExtension));
}

std::string rotationStatementURL(std::string_view baseURL) { return join(baseURL, "/", kRotationStatementPath); }

std::string communityProfileURL(std::string_view baseURL) { return join(baseURL, "/", kCommunityProfile); }

std::string communityStatementURL(std::string_view baseURL) { return join(baseURL, "/", kCommunityStatement); }

std::string fileURL(std::string_view baseURL, std::string_view series, std::string_view relPath) {
    // The two names need different escaping: the series is one piece, while relPath keeps its '/'
    // as folder separators.
    return join(baseURL, "/", kFileFolder, "/", join(util::escapePathSegment(series), "/", util::escapePath(relPath)));
}

std::string blockIndexURL(std::string_view baseURL, std::string_view series, std::string_view sha256) {
    if (!isHexDigest(sha256)) return {};
    return join(baseURL, "/", kBlockIndexFolder, "/",
                join(util::escapePathSegment(series), "/", sha256, kBlockIndexExtension));
}

std::string contentURL(std::string_view baseURL, std::string_view sha256) {
    // Checked here although contentPath checks too: its "" would otherwise be joined into
    // "<base>/", which looks like a usable URL.
    if (!isHexDigest(sha256)) return {};
    return join(baseURL, "/", contentPath(sha256));
}

std::string contentIndexURL(std::string_view baseURL, std::string_view sha256) {
    if (!isHexDigest(sha256)) return {};
    return join(baseURL, "/", contentIndexPath(sha256));
}

std::string fineSumsURL(std::string_view indexURL) {
    // The extension must be the very end, so an index URL with a query behind it gives "".
    // Otherwise "x.vbi2.gz" becomes "x.vbf1".
    if (!indexURL.ends_with(kBlockIndexExtension)) return {};
    indexURL.remove_suffix(kBlockIndexExtension.size());
    return join(indexURL, kFineSumsExtension);
}

util::Result<std::string> joinableServerURL(std::string_view text) {
    const std::string shown(text);
    const std::size_t scheme = text.starts_with("https://") ? 8 : text.starts_with("http://") ? 7 : 0;
    if (scheme == 0) return util::fail("the sync server must be an http:// or https:// address, not \"" + shown + "\"");
    // As unsigned char, each byte of a non-ASCII character is at least 0x80 and is refused by the
    // upper bound.
    for (unsigned char c : text)
        if (c <= ' ' || c >= 0x7f ||
            std::string_view("\"'`\\%&^<>|").find(static_cast<char>(c)) != std::string_view::npos)
            return util::fail("the sync server's address holds a blank, a quote, a control character or one of "
                              "% & ^ < > |: \"" +
                              shown + "\"");
    const std::string_view rest = text.substr(scheme);
    if (rest.find_first_of("?#@") != std::string_view::npos)
        return util::fail("the sync server's address may hold no user name, query or fragment: \"" + shown + "\"");
    if (rest.substr(0, rest.find_first_of("/:")).empty())
        return util::fail("the sync server's address names no host: \"" + shown + "\"");
    std::string url(text);
    while (url.back() == '/') url.pop_back();
    return url;
}

}  // namespace velkar::protocol::layout
