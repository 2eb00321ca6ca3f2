// The fixed places where a Steam installation of the game usually lives.
#pragma once

#include <string>
#include <vector>

namespace velkar::platform {

// Fixed full paths of AssettoCorsa.exe, tried first. Windows: for each drive
// C..P the "Program Files (x86)\Steam", "Program Files\Steam" and "Steam"
// trees. Linux: none (there are no drive letters).
std::vector<std::string> fixedGamePaths();

// Fixed Steam roots, tried after those named by the environment. Windows:
// the folder Steam registered (HKCU\Software\Valve\Steam, SteamPath), then
// C:\Program Files (x86)\Steam, C:\Program Files\Steam, D:\Steam, E:\Steam,
// F:\Steam. Linux: ~/.steam/steam, ~/.local/share/Steam and the Flatpak
// Steam folder below home (HOME as start-up read it; "" names none),
// symbolic links resolved so one root is named once.
std::vector<std::string> fixedSteamRoots(const std::string& home);

}  // namespace velkar::platform
