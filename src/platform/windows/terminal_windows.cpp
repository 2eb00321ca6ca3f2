#include "platform/terminal.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/windows/win_text.hpp"

namespace velkar::platform {

bool stderrIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    // Both edges are inclusive: 0 to 119 is 120 columns.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void writeStandard(StandardStream stream, std::string_view utf8) {
    std::FILE* f = stream == StandardStream::Output ? stdout : stderr;
    HANDLE h = GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) {
        std::fwrite(utf8.data(), 1, utf8.size(), f);
        std::fflush(f);
        return;
    }
    // The progress bar redraws its line with "\r" and "\x1b[K": let the
    // console read such sequences (Windows 10 and later; older ones ignore
    // the flag and show them).
    if (!(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    std::fflush(f);  // anything the C library still holds comes first
    const std::wstring w = win::widen(std::string(utf8));
    // Threads write whole lines; a console write is not one step for long texts.
    static std::mutex mu;
    std::lock_guard lk(mu);
    for (std::size_t at = 0; at < w.size();) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(w.size() - at, 8192));
        // Never half a surrogate pair.
        if (chunk > 1 && at + chunk < w.size() && IS_HIGH_SURROGATE(w[at + chunk - 1])) --chunk;
        DWORD written = 0;
        if (!WriteConsoleW(h, w.data() + at, chunk, &written, nullptr) || written == 0) break;
        at += written;
    }
}

}  // namespace velkar::platform
