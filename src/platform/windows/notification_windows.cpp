// Notifications on Windows: a balloon from a notification-area icon of its
// own, owned by a hidden "VelkarNotifyWnd" window on the calling thread, taken
// down after a click or at the latest when the time-out has passed.
#include "platform/notification.hpp"

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <span>
#include <string>
#include <thread>

#include "platform/open_url.hpp"
#include "platform/temp_dir.hpp"
#include "platform/utf16z.hpp"
#include "platform/windows/win_text.hpp"

namespace velkar::platform {
namespace {

constexpr UINT kCallback = WM_USER + 1;  // 0x401
constexpr UINT kIconId = 1;
constexpr UINT kBalloonUserClick = WM_USER + 5;  // NIN_BALLOONUSERCLICK, 1029
constexpr wchar_t kClass[] = L"VelkarNotifyWnd";

// Writes the icon bytes to "velkar_favicon_<ns>.ico" in the temporary folder,
// readable and writable by the owner only; the path, or "" when that fails.
// (Windows asks the system for it, not the environment.)
std::wstring writeTempIcon(const std::string& bytes) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::wstring path = win::widen(tempDir({}) + "\\velkar_favicon_" + std::to_string(ns) + ".ico");
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (f == INVALID_HANDLE_VALUE) return {};
    DWORD written = 0;
    const bool ok =
        WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
    CloseHandle(f);
    if (!ok) {
        DeleteFileW(path.c_str());
        return {};
    }
    return path;
}

HICON stockInfoIcon() {
    SHSTOCKICONINFO sii{};
    sii.cbSize = sizeof sii;  // 544 bytes
    if (FAILED(SHGetStockIconInfo(SIID_INFO, SHGSI_ICON | SHGSI_SMALLICON, &sii))) return nullptr;
    return sii.hIcon;
}

}  // namespace

bool showNotification(const Notification& n, const util::Context& ctx) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = instance;
    wc.lpszClassName = kClass;
    // The class stays registered: a later notice of this process reuses it.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return true;
    HWND hwnd = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (!hwnd) return true;

    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kCallback;

    HICON icon = nullptr;
    bool ownIcon = false;
    if (!n.icon.empty()) {
        const std::wstring path = writeTempIcon(n.icon);
        if (!path.empty()) {
            icon = static_cast<HICON>(
                LoadImageW(nullptr, path.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE));
            ownIcon = icon != nullptr;
            // The file outlives this call by a few seconds; the task holds
            // nothing but its own copy of the path, so nobody waits for it.
            std::thread([path] {
                std::this_thread::sleep_for(std::chrono::seconds(10));
                DeleteFileW(path.c_str());
            }).detach();
        }
    }
    if (!icon) icon = stockInfoIcon();
    nid.hIcon = icon;
    writeUTF16Z(std::span<wchar_t>(nid.szTip), n.title);

    if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
        if (icon) DestroyIcon(icon);
        DestroyWindow(hwnd);
        return true;
    }

    nid.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
    writeUTF16Z(std::span<wchar_t>(nid.szInfoTitle), n.title);
    writeUTF16Z(std::span<wchar_t>(nid.szInfo), n.text);
    nid.uTimeout = static_cast<UINT>(n.timeout.count());
    if (ownIcon) {
        nid.hBalloonIcon = icon;
        nid.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;  // 0x24
    } else {
        nid.dwInfoFlags = NIIF_INFO;
    }
    Shell_NotifyIconW(NIM_MODIFY, &nid);

    // The shell posts the icon's events to this thread's queue: poll it
    // until a click, the time-out, or cancellation.
    const auto end = std::chrono::steady_clock::now() + n.timeout;
    bool clicked = false;
    while (!clicked && !ctx.done() && std::chrono::steady_clock::now() < end) {
        MSG msg;
        bool any = false;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            any = true;
            if (msg.message == kCallback) {
                const auto event = static_cast<UINT>(msg.lParam);
                if (event == WM_LBUTTONUP || event == WM_LBUTTONDBLCLK || event == kBalloonUserClick) {
                    clicked = true;
                    break;
                }
                continue;  // other events of the icon are dropped
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    if (clicked && !n.openOnClick.empty()) (void)openUrl(n.openOnClick);

    Shell_NotifyIconW(NIM_DELETE, &nid);
    if (icon) DestroyIcon(icon);
    DestroyWindow(hwnd);
    return true;
}

}  // namespace velkar::platform
