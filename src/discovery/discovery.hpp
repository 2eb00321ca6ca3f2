// Looking for AssettoCorsa.exe in the usual Steam places. Only looks: changes
// and stores nothing, reports no errors.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velkar::discovery {

struct DiscoveryResult {
    std::string best;                     // first candidate, "" when none
    std::vector<std::string> candidates;  // unique cleaned paths, in discovery order
};

// The environment variables the search looks at, as read at start-up ("" for
// one that is unset). The names differ in case only; Windows treats them as
// one, other systems do not.
struct SearchEnvironment {
    std::string programFilesX86Upper;  // PROGRAMFILES(X86)
    std::string programFilesUpper;     // PROGRAMFILES
    std::string programW6432;          // PROGRAMW6432
    std::string programFilesX86;       // ProgramFiles(x86)
    std::string programFiles;          // ProgramFiles
    std::string steam;                 // STEAM
    std::string home;                  // HOME: the Linux Steam folders lie below it
};

// Fixed places, then PROGRAMFILES(X86)/PROGRAMFILES/PROGRAMW6432, then every
// Steam root with its libraryfolders.vdf, then STEAM.
DiscoveryResult autoDiscoverAssettoCorsa(const SearchEnvironment& env);

// Existing Steam root folders: ProgramFiles(x86)\Steam, ProgramFiles\Steam,
// then the platform's fixed roots. Duplicates kept.
std::vector<std::string> guessSteamRoots(const SearchEnvironment& env);

// Calls visit for each "path" entry of a libraryfolders.vdf that names an
// existing folder, in file order. Nothing when the file can't be opened.
void parseLibraryFolders(const std::string& vdfPath, const std::function<void(const std::string&)>& visit);

// Non-empty, exists (links followed) and is not a folder.
bool fileExists(const std::string& path);

}  // namespace velkar::discovery
