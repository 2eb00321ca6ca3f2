// Notifications on Windows: a balloon from a notification-area icon of its
// own, owned by a hidden "VelkarNotifyWnd" window on the calling thread, taken
// down after a click or at the latest when the time-out has passed. The
// icon is made from the bytes in memory: no file is left behind. (While the
// tray runs, its notices are balloons of the tray's icon instead.)
#include "platform/notification.hpp"

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <span>
#include <string>

#include "platform/open_url.hpp"
#include "platform/utf16z.hpp"
#include "platform/windows/balloon.hpp"
#include "platform/windows/win_icon.hpp"
#include "platform/windows/win_text.hpp"

namespace velkar::platform {
namespace {

constexpr UINT kCallback = WM_USER + 1;  // 0x401
constexpr UINT kIconId = 1;
constexpr UINT kBalloonUserClick = WM_USER + 5;  // NIN_BALLOONUSERCLICK, 1029
constexpr wchar_t kClass[] = L"VelkarNotifyWnd";

// The icon's events reach the window's procedure: the shell sends some of
// them (a click on the balloon), and a sent message is never returned by
// PeekMessageW. The window's user data points at the flag it sets.
LRESULT CALLBACK noticeProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kCallback) {
        const auto event = static_cast<UINT>(LOWORD(lp));
        if (event == WM_LBUTTONUP || event == WM_LBUTTONDBLCLK || event == kBalloonUserClick) {
            if (auto* clicked = reinterpret_cast<bool*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) *clicked = true;
        }
        return 0;  // other events of the icon are dropped
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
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
    wc.lpfnWndProc = noticeProc;
    wc.hInstance = instance;
    wc.lpszClassName = kClass;
    // The class stays registered: a later notice of this process reuses it.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return true;
    HWND hwnd = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (!hwnd) return true;
    bool clicked = false;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&clicked));

    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kCallback;

    // The icon bytes are the page's favicon; the program's own icon is the
    // same picture drawn at each size, and is taken where it exists.
    HICON icon = nullptr;
    if (!n.icon.empty()) {
        icon = win::programIcon();
        if (!icon) icon = win::iconFromIco(n.icon);
    }
    HICON picture = icon ? win::balloonPicture(n.icon) : nullptr;
    HICON stock = icon ? nullptr : stockInfoIcon();
    nid.hIcon = icon ? icon : stock;
    writeUTF16Z(std::span<wchar_t>(nid.szTip), n.title);

    auto destroyIcons = [&] {
        if (icon) DestroyIcon(icon);
        if (picture) DestroyIcon(picture);
        if (stock) DestroyIcon(stock);
    };
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
        destroyIcons();
        DestroyWindow(hwnd);
        return true;
    }

    nid.uFlags = NIF_ICON | NIF_TIP;
    win::setBalloon(nid, n, picture ? picture : icon);
    Shell_NotifyIconW(NIM_MODIFY, &nid);

    // The icon's events arrive while this thread takes its messages:
    // until a click, the time-out, or cancellation.
    const auto end = std::chrono::steady_clock::now() + n.timeout;
    while (!clicked && !ctx.done() && std::chrono::steady_clock::now() < end) {
        MSG msg;
        bool any = false;
        while (!clicked && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            any = true;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (!any) MsgWaitForMultipleObjects(0, nullptr, FALSE, 15, QS_ALLINPUT);
    }
    if (clicked && !n.openOnClick.empty()) (void)openUrl(n.openOnClick);

    Shell_NotifyIconW(NIM_DELETE, &nid);
    destroyIcons();
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    DestroyWindow(hwnd);
    return true;
}

}  // namespace velkar::platform
