#include "platform/file_dialog.hpp"

#include <windows.h>
#include <commdlg.h>

#include "platform/windows/win_text.hpp"

namespace velkar::platform {

std::string openFileDialog(const FileDialogOptions& opts) {
    // Filter: pairs of description and pattern, each NUL-terminated, then an extra NUL.
    std::wstring filter = win::widen(opts.filterName);
    filter.push_back(L'\0');
    filter += L"*." + win::widen(opts.extension);
    filter.push_back(L'\0');
    filter.push_back(L'\0');
    const std::wstring title = win::widen(opts.title);
    const std::wstring start = win::widen(opts.startDir);

    std::wstring file(32768, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = nullptr;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrTitle = title.c_str();
    ofn.lpstrInitialDir = start.empty() ? nullptr : start.c_str();
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
    // Cancel and failure both give an empty path.
    if (!GetOpenFileNameW(&ofn)) return {};
    file.resize(wcslen(file.c_str()));
    return win::narrow(file);
}

}  // namespace velkar::platform
