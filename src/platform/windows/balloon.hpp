// A notice's balloon on a notification-area icon, for the Win32 calls of
// this folder: the picture it shows and the NIF_INFO fields.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <span>

#include "platform/notification.hpp"
#include "platform/utf16z.hpp"
#include "platform/windows/win_icon.hpp"

namespace velkar::platform::win {

// The picture a notice with these ICO bytes shows in its balloon: the
// program's own icon at the large size, else the bytes' image; nullptr for
// no bytes (the balloon then shows the system's information icon).
inline HICON balloonPicture(const std::string& ico) {
    if (ico.empty()) return nullptr;
    if (HICON own = programIcon(false)) return own;
    return iconFromIco(ico, false);
}

// Puts the notice into nid's balloon fields (NIM_MODIFY shows it); picture
// as balloonPicture gave it, kept until the balloon is gone.
inline void setBalloon(NOTIFYICONDATAW& nid, const Notification& n, HICON picture) {
    nid.uFlags |= NIF_INFO;
    writeUTF16Z(std::span<wchar_t>(nid.szInfoTitle), n.title);
    writeUTF16Z(std::span<wchar_t>(nid.szInfo), n.text);
    nid.uTimeout = static_cast<UINT>(n.timeout.count());
    nid.hBalloonIcon = picture;
    nid.dwInfoFlags = picture ? NIIF_USER | NIIF_LARGE_ICON : NIIF_INFO;
}

// Takes the balloon off the icon (an empty text is how the shell is told).
inline void clearBalloon(NOTIFYICONDATAW& nid) {
    nid.uFlags |= NIF_INFO;
    nid.szInfoTitle[0] = L'\0';
    nid.szInfo[0] = L'\0';
    nid.hBalloonIcon = nullptr;
    nid.dwInfoFlags = NIIF_NONE;
}

}  // namespace velkar::platform::win
