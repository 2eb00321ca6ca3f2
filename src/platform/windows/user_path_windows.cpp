/*
 * Adds a folder to the current user's Path in the registry or takes it out. Both public calls go
 * through changePath(), which reads the stored value, lets the path list helpers edit it as text,
 * and writes it back only when it changed. Running programs are then told of the new environment.
 */
#include "platform/user_path.hpp"

#include <windows.h>

#include "platform/windows/win_text.hpp"

namespace velkar::platform {
namespace {

constexpr const wchar_t* kEnvironmentKey = L"Environment";
constexpr const wchar_t* kValueName = L"Path";

// The value as stored (unexpanded: "%USERPROFILE%\bin" stays so), and its
// type; a missing value is an empty list of the type Windows itself uses.
util::Status readPath(HKEY key, std::wstring& value, DWORD& type) {
    type = REG_EXPAND_SZ;
    DWORD bytes = 0;
    LSTATUS st = RegQueryValueExW(key, kValueName, nullptr, &type, nullptr, &bytes);
    if (st == ERROR_FILE_NOT_FOUND) {
        type = REG_EXPAND_SZ;
        value.clear();
        return {};
    }
    // The value may grow between the size query and the read; ERROR_MORE_DATA then leaves the new
    // size in got, and the loop tries again with a larger buffer.
    while (st == ERROR_SUCCESS || st == ERROR_MORE_DATA) {
        value.assign(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        st = RegQueryValueExW(key, kValueName, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &got);
        if (st == ERROR_SUCCESS) {
            // Registry text may be stored with or without ending zeros, so the padding goes before
            // the list is edited.
            value.resize(got / sizeof(wchar_t));
            while (!value.empty() && value.back() == L'\0') value.pop_back();
            if (type != REG_SZ && type != REG_EXPAND_SZ) return util::fail("PATH: the user's Path is no text value");
            return {};
        }
        bytes = got;
    }
    return util::fail("PATH: " + win::errorText(static_cast<DWORD>(st)));
}

util::Status changePath(bool add, const std::string& folder) {
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, kEnvironmentKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                 nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS) return util::fail("PATH: " + win::errorText(static_cast<DWORD>(st)));
    struct Closer {
        HKEY k;
        ~Closer() { RegCloseKey(k); }
    } closer{key};
    std::wstring value;
    DWORD type = REG_EXPAND_SZ;
    if (auto r = readPath(key, value, type); !r) return r;
    const std::string before = win::narrow(value);
    const std::string after = add ? pathListWith(before, folder) : pathListWithout(before, folder);
    // Nothing to change means no write and no broadcast.
    if (after == before) return {};
    const std::wstring w = win::widen(after);
    // The type read is written back, so "%...%" parts keep expanding. The size is in bytes with
    // the ending zero: 6 characters take 14.
    st = RegSetValueExW(key, kValueName, 0, type, reinterpret_cast<const BYTE*>(w.c_str()),
                        static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    if (st != ERROR_SUCCESS) return util::fail("PATH: " + win::errorText(static_cast<DWORD>(st)));
    // Explorer, and so every console started from now on, takes it up.
    DWORD_PTR result = 0;
    // A hung window can't block the call for good, and the answer is ignored: the value is already
    // stored.
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                        SMTO_ABORTIFHUNG, 2000, &result);
    return {};
}

}  // namespace

util::Status addToUserPath(const std::string& folder) { return changePath(true, folder); }
util::Status removeFromUserPath(const std::string& folder) { return changePath(false, folder); }

}  // namespace velkar::platform
