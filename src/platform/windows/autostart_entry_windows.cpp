/*
 * Registers a program to start at logon through a value under the current user's Run key, and
 * removes it again. Separately, it works out the Startup folder below the given application data
 * folder and checks that it exists, without creating it. Failures come back as error results
 * carrying text.
 */
#include "platform/autostart_entry.hpp"

#include <windows.h>

#include <filesystem>
#include <system_error>

#include "platform/windows/win_text.hpp"

namespace velkar::platform {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"Velkar";

// Closes the key on every return path; a key that was never opened stays null and is skipped.
struct KeyCloser {
    HKEY key = nullptr;
    ~KeyCloser() {
        if (key) RegCloseKey(key);
    }
};

}  // namespace

util::Result<std::string> startupFolder(const AutostartPlace& place) {
    if (place.appData.empty()) return util::fail("APPDATA ist leer");
    std::filesystem::path dir = std::filesystem::path(win::widen(place.appData)) / L"Microsoft" / L"Windows" / L"Start Menu" /
                                L"Programs" / L"Startup";
    const std::string text = win::narrow(dir.wstring());
    std::error_code ec;
    auto st = std::filesystem::status(dir, ec);
    if (ec || !std::filesystem::exists(st)) {
        // A missing folder can be reported through the status alone, so a code is filled in to
        // give the message below a reason.
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::unexpected(util::Error::wrap("Autostart-Ordner nicht erreichbar: ",
                                                 util::Error("GetFileAttributes " + text + ": " + ec.message())));
    }
    if (!std::filesystem::is_directory(st)) return util::fail("Autostart-Pfad ist keine Directory: " + text);
    return text;
}

// The Run key is the user's own, wherever the folders are.
util::Status writeAutostartEntry(const AutostartPlace&, const std::string& exePath) {
    KeyCloser k;
    // Opens the key, or creates it if the user has none yet.
    LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k.key, nullptr);
    if (rc != ERROR_SUCCESS) return util::fail(win::errorText(static_cast<DWORD>(rc)));
    const std::wstring value = win::widen(runValue(exePath));
    // The size is in bytes and must include the closing zero: 10 characters take (10 + 1) * 2 = 22
    // bytes. Writing again replaces the earlier value.
    rc = RegSetValueExW(k.key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return util::fail(win::errorText(static_cast<DWORD>(rc)));
    return {};
}

util::Status removeAutostartEntry(const AutostartPlace&) {
    KeyCloser k;
    // Opens only, so removal never creates the key.
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &k.key);
    if (rc != ERROR_SUCCESS) return util::fail(win::errorText(static_cast<DWORD>(rc)));
    RegDeleteValueW(k.key, kValueName);  // no such value is fine
    return {};
}

}  // namespace velkar::platform
