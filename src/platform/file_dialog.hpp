// The system's file-open dialog for choosing one existing file.
#pragma once

#include <string>

#include "util/context.hpp"

namespace velkar::platform {

struct FileDialogOptions {
    std::string title;
    std::string filterName;  // e.g. "Executables"
    std::string extension;   // without the dot, e.g. "exe"
    std::string startDir;    // empty: the dialog's default folder
};

// Shows the dialog and waits until the user closes it, however long that
// takes, or until ctx is cancelled, which closes the dialog (a deadline does
// not). The full path of the chosen file, or "" when the user cancelled, ctx
// was cancelled, or no dialog could be shown; never an error.
std::string openFileDialog(const FileDialogOptions& opts, const util::Context& ctx);

// Whether openFileDialog has a dialog to show at all (on Linux: the desktop
// portal or one of the dialog programs), so a caller can tell the player why
// nothing opened.
bool fileDialogAvailable();

}  // namespace velkar::platform
