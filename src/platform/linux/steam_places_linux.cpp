#include "platform/steam_places.hpp"

#include <filesystem>
#include <system_error>

namespace velkar::platform {
namespace fs = std::filesystem;

std::vector<std::string> fixedGamePaths() { return {}; }

std::vector<std::string> fixedSteamRoots(const std::string& home) {
    if (home.empty()) return {};
    const fs::path h(home);
    // ~/.steam/steam is usually a link to ~/.local/share/Steam; resolving it
    // keeps one installation from showing up under two names.
    std::vector<std::string> out;
    for (const fs::path& p : {h / ".steam" / "steam", h / ".local" / "share" / "Steam",
                              h / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam"}) {
        std::error_code ec;
        if (!fs::is_directory(p, ec)) continue;
        fs::path real = fs::canonical(p, ec);
        std::string s = ec ? p.lexically_normal().string() : real.string();
        bool seen = false;
        for (const auto& o : out) seen = seen || o == s;
        if (!seen) out.push_back(s);
    }
    return out;
}

}  // namespace velkar::platform
