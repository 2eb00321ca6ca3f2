// The web directory, built into the executable. Keys are "web/<path>".
#pragma once

#include "util/file_tree.hpp"

namespace velkar::web {
const util::FileTree& embeddedFiles();
}
