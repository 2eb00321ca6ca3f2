// Letting the user pick AssettoCorsa.exe, and cleaning up a picked path.
#pragma once

#include <string>

#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::discovery {

// Shows the system's file-open dialog ("AssettoCorsa.exe auswählen", .exe
// files, starting in $ProgramFiles when set) and waits until the user closes
// it. The chosen file's full path, or "" when cancelled or no dialog could be
// shown; never an error. The dialog does not end early on ctx: it stays open
// until the user closes it.
util::Result<std::string> runNativeFileDialog(const util::Context& ctx);

// Trims blanks, strips surrounding double quotes and a leading "file://",
// then decodes %XX escapes (a malformed escape leaves the text undecoded).
std::string normalizePath(const std::string& path);

}  // namespace velkar::discovery
