// The tray on Windows: a notification-area icon (Shell_NotifyIconW) owned by
// a hidden window on the calling thread, whose message loop is the tray loop.
// The menu opens when the left or right mouse button is released over it.
// Notices of other threads are balloons of this icon, one at a time: the
// loop shows and takes down each (it owns the icon) and sees its click.
#include "platform/tray.hpp"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

#include "platform/open_url.hpp"
#include "platform/quit_request.hpp"
#include "platform/utf16z.hpp"
#include "platform/windows/balloon.hpp"
#include "platform/windows/win_icon.hpp"
#include "platform/windows/win_text.hpp"

namespace velkar::platform {
namespace {

constexpr UINT kCallback = WM_USER + 1;  // the icon's mouse events
constexpr UINT kQuit = WM_APP + 1;       // posted by quit()
constexpr UINT kBalloon = WM_APP + 2;    // a notice took the icon or gave it back
constexpr UINT kBalloonUserClick = WM_USER + 5;  // NIN_BALLOONUSERCLICK, 1029
constexpr UINT kIconId = 1;
constexpr wchar_t kClass[] = L"VelkarTrayWnd";

// The notice that has the icon, guarded by mu.
struct Balloons {
    std::mutex mu;
    std::condition_variable cv;  // the icon's notice ended, was clicked, or the loop ended
    bool hosting = false;        // the icon is shown and the loop takes its messages
    bool busy = false;           // a notice has the icon
    std::uint64_t turn = 0;      // which notice (counting up from 1)
    Notification notice;
    bool clicked = false;
};

struct Window {
    const TrayItem* item = nullptr;
    Balloons* balloons = nullptr;
    HMENU menu = nullptr;
    NOTIFYICONDATAW nid{};
    UINT taskbarCreated = 0;
    bool added = false;
    std::uint64_t balloonTurn = 0;  // the notice whose balloon the icon shows; 0: none
    HICON balloonPicture = nullptr;
};

// Shows the balloon of the notice that has the icon now, or takes the last
// one down when none has; on the loop's thread, which owns the icon.
void updateBalloon(Window& w) {
    auto& s = *w.balloons;
    std::uint64_t turn = 0;
    Notification n;
    {
        std::lock_guard lk(s.mu);
        if (s.busy) {
            turn = s.turn;
            n = s.notice;
        }
    }
    if (turn == w.balloonTurn || !w.added) return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = w.nid.hWnd;
    nid.uID = w.nid.uID;
    HICON picture = nullptr;
    if (turn != 0) {
        picture = win::balloonPicture(n.icon);
        win::setBalloon(nid, n, picture);
    } else {
        win::clearBalloon(nid);
    }
    Shell_NotifyIconW(NIM_MODIFY, &nid);
    if (w.balloonPicture) DestroyIcon(w.balloonPicture);
    w.balloonPicture = picture;
    w.balloonTurn = turn;
}

// The shell tells of a click on the balloon shown; false when it was taken
// down since (the click is then dropped).
bool balloonClicked(Window& w) {
    auto& s = *w.balloons;
    {
        std::lock_guard lk(s.mu);
        if (!s.busy || s.turn != w.balloonTurn) return false;
        s.clicked = true;
    }
    s.cv.notify_all();
    return true;
}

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
    // (The shell does not look at the answer; it tells whether the notice took the click.)
    if (w && msg == kCallback && LOWORD(lp) == kBalloonUserClick) return balloonClicked(*w) ? 1 : 0;
    if (w && msg == kBalloon) {
        updateBalloon(*w);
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
    Balloons balloons;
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
    w.balloons = &state_->balloons;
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
    {
        std::lock_guard lk(state_->balloons.mu);
        state_->balloons.hosting = w.added;
    }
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
    {
        std::lock_guard lk(state_->balloons.mu);
        state_->balloons.hosting = false;
    }
    state_->balloons.cv.notify_all();
    if (w.added) Shell_NotifyIconW(NIM_DELETE, &w.nid);  // its balloon goes with it
    if (w.balloonPicture) DestroyIcon(w.balloonPicture);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    DestroyWindow(hwnd);
    DestroyMenu(w.menu);
    if (icon) DestroyIcon(icon);
}

bool TrayLoop::showNotification(const Notification& n, const util::Context& ctx) {
    auto& s = state_->balloons;
    // Cancellation wakes the waits below; a deadline ends them by itself.
    const auto wake = ctx.onCancel([&s] {
        std::lock_guard lk(s.mu);
        s.cv.notify_all();
    });
    std::unique_lock lk(s.mu);
    if (!s.hosting) {
        lk.unlock();
        return platform::showNotification(n, ctx);
    }
    const auto deadline = ctx.deadline();
    auto waitUntil = [&](std::chrono::steady_clock::time_point end, auto stop) {
        s.cv.wait_until(lk, deadline && *deadline < end ? *deadline : end, stop);
    };
    // Notices take turns: one balloon per icon.
    const auto free = [&] { return !s.hosting || !s.busy || ctx.done(); };
    if (deadline) waitUntil(*deadline, free);
    else s.cv.wait(lk, free);
    if (!s.hosting || s.busy || ctx.done()) return true;
    s.busy = true;
    s.turn += 1;
    s.notice = n;
    s.clicked = false;
    const HWND hwnd = state_->hwnd.load();
    lk.unlock();
    PostMessageW(hwnd, kBalloon, 0, 0);
    lk.lock();
    // Until a click, the time-out, cancellation, or the end of the loop.
    waitUntil(std::chrono::steady_clock::now() + n.timeout, [&] { return !s.hosting || s.clicked || ctx.done(); });
    const bool clicked = s.clicked;
    const bool hosting = s.hosting;
    s.busy = false;
    s.clicked = false;
    lk.unlock();
    s.cv.notify_all();
    if (hosting) PostMessageW(hwnd, kBalloon, 0, 0);
    if (clicked && !n.openOnClick.empty()) (void)openUrl(n.openOnClick);
    return true;
}

}  // namespace velkar::platform
