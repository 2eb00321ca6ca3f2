/*
 * Builds lists of candidate Windows paths for the game's executable and for Steam's root folder.
 * Nothing here looks at the disk, so a listed path may not exist. The executable paths are pure
 * guesses, while the roots also draw on the registry.
 */
#include "platform/steam_places.hpp"

#include <windows.h>

#include <algorithm>

#include "platform/windows/win_text.hpp"

namespace velkar::platform {

std::vector<std::string> fixedGamePaths() {
    std::vector<std::string> out;
    // Fourteen drive letters with three layouts each give 42 paths, grouped by drive with C:
    // first.
    for (char d = 'C'; d <= 'P'; ++d) {
        const std::string drive(1, d);
        out.push_back(drive + ":\\Program Files (x86)\\Steam\\steamapps\\common\\assettocorsa\\AssettoCorsa.exe");
        out.push_back(drive + ":\\Program Files\\Steam\\steamapps\\common\\assettocorsa\\AssettoCorsa.exe");
        out.push_back(drive + ":\\Steam\\steamapps\\common\\assettocorsa\\AssettoCorsa.exe");
    }
    return out;
}

namespace {

// Where Steam says it is installed (HKCU\Software\Valve\Steam, SteamPath,
// written with forward slashes: "c:/games/steam"); "" when it says nothing.
std::string registeredSteamRoot() {
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Valve\\Steam", L"SteamPath", RRF_RT_REG_SZ,
                     nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
        bytes == 0)
        return {};
    // The size is in bytes and counts the terminator: "c:/games/steam" reports 30, which gives 16
    // wide characters here, one to spare.
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Valve\\Steam", L"SteamPath", RRF_RT_REG_SZ,
                     nullptr, value.data(), &bytes) != ERROR_SUCCESS)
        return {};
    // Cuts the terminator and spare zeros, which would otherwise stay in the string: 16 characters
    // become 14.
    value.resize(wcslen(value.c_str()));
    std::replace(value.begin(), value.end(), L'/', L'\\');
    return win::narrow(value);
}

}  // namespace

// Steam's own word first: a Steam installed anywhere else is found too.
std::vector<std::string> fixedSteamRoots(const std::string&) {
    std::vector<std::string> roots;
    if (std::string registered = registeredSteamRoot(); !registered.empty()) roots.push_back(std::move(registered));
    // A registered root that matches one of these is listed twice, as duplicates aren't removed.
    for (const char* r : {"C:\\Program Files (x86)\\Steam", "C:\\Program Files\\Steam", "D:\\Steam", "E:\\Steam", "F:\\Steam"})
        roots.emplace_back(r);
    return roots;
}

}  // namespace velkar::platform
