// The tray on Windows: a notification-area icon (Shell_NotifyIconW) owned by
// a hidden window on the calling thread, whose message loop is the tray loop.
// The menu opens when the left or right mouse button is released over it.
#include "platform/tray.hpp"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <span>
#include <thread>

#include "platform/quit_request.hpp"
#include "platform/utf16z.hpp"
#include "platform/windows/win_icon.hpp"
#include "platform/windows/win_text.hpp"

namespace velkar::platform {
namespace {

constexpr UINT kCallback = WM_USER + 1;  // the icon's mouse events
constexpr UINT kQuit = WM_APP + 1;       // posted by quit()
constexpr UINT kIconId = 1;
constexpr wchar_t kClass[] = L"VelkarTrayWnd";

struct Window {
    const TrayItem* item = nullptr;
    HMENU menu = nullptr;
    NOTIFYICONDATAW nid{};
    UINT taskbarCreated = 0;
    bool added = false;
};

void showMenu(HWND hwnd, Window& w) {
    POINT pt{};
    GetCursorPos(&pt);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(hwnd);
    const UINT cmd =
        TrackPopupMenu(w.menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd, nullptr);
    PostMessageW(hwnd, WM_NULL, 0, 0);
    if (cmd >= 1 && cmd <= w.item->menu.size()) {
        const auto& entry = w.item->menu[cmd - 1];
        if (entry.onClick) entry.onClick();
    }
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* w = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // quit() while the menu is open: the menu's own message loop hands the
    // message here; WM_QUIT ends that loop and then the tray loop.
    // WM_CLOSE is how others ask this program to end (the installer before
    // it replaces the executable, the uninstaller, taskkill without /F): a
    // Quit like the menu's, so the way out runs in order.
    if (msg == kQuit || msg == WM_CLOSE) {
        PostQuitMessage(0);
        return 0;
    }
    if (w && msg == kCallback && (LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_RBUTTONUP)) {
        showMenu(hwnd, *w);
        return 0;
    }
    // Explorer restarted: the notification area is new and empty.
    if (w && w->taskbarCreated != 0 && msg == w->taskbarCreated) {
        w->added = Shell_NotifyIconW(NIM_ADD, &w->nid) != FALSE;
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

struct TrayLoop::State {
    std::atomic<bool> quit{false};
    std::atomic<HWND> hwnd{nullptr};
};

TrayLoop::TrayLoop() : state_(std::make_unique<State>()) {}
TrayLoop::~TrayLoop() = default;

void TrayLoop::quit() {
    state_->quit = true;
    if (HWND h = state_->hwnd.load()) {
        // An open menu is closed first (its loop ends on WM_CANCELMODE).
        PostMessageW(h, WM_CANCELMODE, 0, 0);
        PostMessageW(h, kQuit, 0, 0);
    }
}

void TrayLoop::run(const TrayItem& item, const std::function<void()>& ready) {
    std::jthread readyTask;
    Window w;
    w.item = &item;
    w.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kClass;
    const bool registered = RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    HWND hwnd =
        registered ? CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr) : nullptr;
    // Ctrl+C or a closing console, held by the caller, are a Quit as SIGINT
    // and SIGTERM are on Linux.
    std::jthread quitWatch([this](std::stop_token st) {
        while (!st.stop_requested()) {
            if (waitForQuitRequest(std::chrono::milliseconds(100))) {
                quit();
                return;
            }
        }
    });
    if (!hwnd) {
        // No window, no icon: run without one until quit.
        readyTask = std::jthread(ready);
        while (!state_->quit) Sleep(50);
        return;
    }
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&w));

    w.menu = CreatePopupMenu();
    for (std::size_t i = 0; i < item.menu.size(); ++i) {
        const auto& e = item.menu[i];
        if (e.title.empty()) {
            AppendMenuW(w.menu, MF_SEPARATOR, 0, nullptr);
        } else {
            AppendMenuW(w.menu, MF_STRING, static_cast<UINT_PTR>(i + 1), win::widen(e.title).c_str());
        }
    }

    // The program's own icon, drawn for this size, else the item's bytes.
    HICON icon = win::programIcon();
    if (!icon) icon = win::iconFromIco(item.icon);
    w.nid.cbSize = sizeof w.nid;
    w.nid.hWnd = hwnd;
    w.nid.uID = kIconId;
    w.nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    w.nid.uCallbackMessage = kCallback;
    w.nid.hIcon = icon;
    writeUTF16Z(std::span<wchar_t>(w.nid.szTip), item.tooltip);
    w.added = Shell_NotifyIconW(NIM_ADD, &w.nid) != FALSE;

    state_->hwnd = hwnd;
    readyTask = std::jthread(ready);

    // quit() may have come before the window existed.
    if (state_->quit) PostMessageW(hwnd, kQuit, 0, 0);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == kQuit) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    state_->hwnd = nullptr;
    if (w.added) Shell_NotifyIconW(NIM_DELETE, &w.nid);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    DestroyWindow(hwnd);
    DestroyMenu(w.menu);
    if (icon) DestroyIcon(icon);
}

}  // namespace velkar::platform
