// Serving the web directory: the file server and the acsm variant of the page.
#pragma once

#include "api/router.hpp"
#include "util/file_tree.hpp"

namespace velkar::api {

// Files answer with an ETag and "Cache-Control: no-cache" (304 when the
// browser's copy is current), and as their gzip twin (".gz/<path>" in the
// tree) when the request accepts gzip.
Handler staticFileHandler(const util::FileTree& web);
Handler serveIndexWithPage(const util::FileTree& web);
std::string_view contentTypeFor(std::string_view path);
// Whether an Accept-Encoding value admits gzip (by name or "*", not q=0).
bool acceptsGzip(std::string_view acceptEncoding);

}  // namespace velkar::api
