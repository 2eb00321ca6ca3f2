// UTF-8 <-> UTF-16 for the Win32 calls of this folder.
#pragma once

#include <windows.h>

#include <string>

namespace velkar::platform::win {

inline std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    // With no buffer the call only measures. The length is passed in, so no terminator is counted:
    // "ä" is two bytes and gives n = 1.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

inline std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// The system allocates the message buffer, so it is copied and then released with LocalFree.
// System messages end in a line break, which is trimmed so the text can stand inside a longer
// line.
inline std::string errorText(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring w = n && buf ? std::wstring(buf, n) : L"Fehler " + std::to_wstring(code);
    if (buf) LocalFree(buf);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
    return narrow(w);
}

inline std::string envUtf8(const wchar_t* name) {
    // The measuring call counts the terminator and the second does not: for "abc" n is 4, then 3,
    // and the resize drops the extra character. Unset and empty variables both give "".
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring w(n, L'\0');
    n = GetEnvironmentVariableW(name, w.data(), n);
    w.resize(n);
    return narrow(w);
}

}  // namespace velkar::platform::win
