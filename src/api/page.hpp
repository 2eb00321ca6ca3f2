// Serving the web directory: the file server and the acsm variant of the page.
#pragma once

#include "api/router.hpp"
#include "util/file_tree.hpp"

namespace velkar::api {

Handler staticFileHandler(const util::FileTree& web);
Handler serveIndexWithPage(const util::FileTree& web);
std::string_view contentTypeFor(std::string_view path);

}  // namespace velkar::api
