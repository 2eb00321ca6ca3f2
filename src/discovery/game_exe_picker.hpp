// Letting the user pick the game's executable, AssettoCorsa.exe, in the
// system's file-open dialog, and cleaning up the path it gives.
#pragma once

#include <string>
#include <string_view>

#include "discovery/discovery.hpp"

#include "util/context.hpp"

namespace velkar::discovery {

// Shows the system's file-open dialog (titled in the stored language code's
// words, "AssettoCorsa.exe auswählen" in German; .exe files; starting in
// startDir unless it is empty) and waits until the user closes
// it, however long that takes: a deadline of ctx does not close it. A cancel
// of ctx does (the request went away, the server shuts down): the dialog is
// closed and "" returned.
//
// The chosen file's full path, or "" when the user cancelled, no dialog could
// be shown, or the dialog failed: this call itself never fails, and the
// caller cannot tell those cases apart.
std::string runNativeFileDialog(const util::Context& ctx, const std::string& startDir,
                                const std::string& language = "");

// The dialog's title for a stored language code (exact match, else English).
std::string fileDialogTitle(std::string_view language);

// The folder the dialog starts in: the stored installation root when it is
// still a folder, else the folder of the best discovered AssettoCorsa.exe,
// else fallback (the Program Files folder).
std::string fileDialogStartFolder(const std::string& storedRoot, const SearchEnvironment& places,
                                  const std::string& fallback);

// Whether the system has a file-open dialog to show at all.
bool nativeFileDialogAvailable();

// Trims blanks, strips surrounding double quotes and a leading "file://",
// then decodes %XX escapes (a malformed escape leaves the text undecoded).
std::string normalizePath(const std::string& path);

}  // namespace velkar::discovery
