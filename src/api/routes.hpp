// Wires the router: origin policy, the /api sub-tree, the acsm page, /ws and
// the file server over the web directory.
#pragma once

#include "api/endpoints.hpp"
#include "api/router.hpp"
#include "util/file_tree.hpp"

namespace velkar::api {

// `port` is the listening port text (for the own origins and the Host check).
// The web tree must outlive the router. `kick` asks the auto-sync task for a
// cycle (may be empty: nothing to ask).
void registerRoutes(Router& router, const util::FileTree& web, const std::string& port, AutoSyncKick kick = {});

}  // namespace velkar::api
