// Reading the sync server's metadata: the series list, manifests and signed
// statements (their addresses: protocol/layout.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace velkar::sync {

// The most a series list or a manifest may hold once decoded. Far above any
// real one (a manifest entry takes some 200 bytes), and low enough that a
// small compressed body can't inflate into gigabytes of memory.
inline constexpr std::size_t kMaxMetadataBytes = 64 * 1024 * 1024;

// GET <base>/list_projects and collect the names. A body that decodes to
// more than kMaxMetadataBytes fails.
util::Result<std::vector<std::string>> fetchSeriesList(const util::Context& ctx, const Engine& engine);

// Names from any JSON value: strings, array elements in order, object keys
// followed by what each member's value holds. Repeats are kept.
std::vector<std::string> collectSeriesNames(const util::json::value& v);

// The manifest body, decoded by its Content-Encoding. Errors carry the
// prefixes "http new request: ", "http request failed: ", "gzip new reader: ",
// "read body: " or read "server returned <status>: <body excerpt>". A body
// that decodes to more than kMaxMetadataBytes fails as a body error.
util::Result<std::string> fetchManifestBody(const util::Context& ctx, const Engine& engine, const std::string& url);

// A signed statement (a few hundred bytes, see statement.hpp), as stored:
// nullopt when the server answers 404 (it publishes none). Another status, or
// a body above kMaxStatementBytes, fails.
util::Result<std::optional<std::string>> fetchStatement(const util::Context& ctx, const Engine& engine,
                                                        const std::string& url);

// Whether the engine's sync server offers files by their digest
// (protocol/layout.hpp's by_hash/): it answers the empty digest's address
// with 200 and no bytes. Any other answer, or none, is a no; so is a server
// that answers every address with a page.
bool offersContentByDigest(const util::Context& ctx, const Engine& engine);
// A small file as stored (no encoding asked for): nullopt on 404; another
// status, or a body above maxBytes, fails.
util::Result<std::optional<std::string>> fetchSmallFile(const util::Context& ctx, const Engine& engine,
                                                        const std::string& url, std::size_t maxBytes);

}  // namespace velkar::sync
