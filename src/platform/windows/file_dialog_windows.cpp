#include "platform/file_dialog.hpp"

#include <windows.h>
#include <commdlg.h>

#include <atomic>
#include <memory>

#include "platform/windows/win_text.hpp"

namespace velkar::platform {
namespace {

// The dialog's window, once it shows, so a cancel from another thread can
// close it.
struct DialogWindow {
    std::atomic<HWND> hwnd{nullptr};
    std::atomic<bool> cancelled{false};
    void close() {
        cancelled = true;
        if (HWND h = hwnd.load()) PostMessageW(h, WM_COMMAND, IDCANCEL, 0);
    }
};

UINT_PTR CALLBACK hookProc(HWND child, UINT msg, WPARAM, LPARAM lp) {
    if (msg == WM_INITDIALOG) {
        auto* ofn = reinterpret_cast<OPENFILENAMEW*>(lp);
        auto* w = reinterpret_cast<DialogWindow*>(ofn->lCustData);
        // With OFN_EXPLORER the hook gets a child of the dialog window.
        w->hwnd = GetParent(child);
        if (w->cancelled) w->close();
    }
    return 0;
}

}  // namespace

std::string openFileDialog(const FileDialogOptions& opts, const util::Context& ctx) {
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
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER | OFN_ENABLEHOOK;
    auto window = std::make_shared<DialogWindow>();
    ofn.lpfnHook = hookProc;
    ofn.lCustData = reinterpret_cast<LPARAM>(window.get());
    auto cancelled = ctx.onCancel([window] { window->close(); });
    // Cancel and failure both give an empty path.
    if (!GetOpenFileNameW(&ofn) || window->cancelled) return {};
    file.resize(wcslen(file.c_str()));
    return win::narrow(file);
}

// The common dialog is part of every Windows desktop.
bool fileDialogAvailable() { return true; }

}  // namespace velkar::platform
