// The sync server protocol: base URL, series list, manifest and file URLs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sync/engine.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace velkar::sync {

// GET <base>/list_projects and collect the names.
util::Result<std::vector<std::string>> fetchSeriesList(const util::Context& ctx, const Engine& engine);

// Names from any JSON value: strings, array elements in order, object keys
// followed by what each member's value holds. Repeats are kept.
std::vector<std::string> collectSeriesNames(const util::json::value& v);

// "<base>/file_list/<series>.json"
std::string manifestURL(std::string_view baseURL, std::string_view series);

// "<base>/download_file/<series>/<each piece of relPath escaped>"
std::string buildDownloadURL(std::string_view baseURL, std::string_view series, std::string_view relPath);

// The manifest body, decoded by its Content-Encoding. Errors carry the
// prefixes "http new request: ", "http request failed: ", "gzip new reader: ",
// "read body: " or read "server returned <status>: <body excerpt>".
util::Result<std::string> fetchManifestBody(const util::Context& ctx, const Engine& engine, const std::string& url);

}  // namespace velkar::sync
