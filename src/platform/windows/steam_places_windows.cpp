#include "platform/steam_places.hpp"

namespace velkar::platform {

std::vector<std::string> fixedGamePaths() {
    std::vector<std::string> out;
    for (char d = 'C'; d <= 'P'; ++d) {
        const std::string drive(1, d);
        out.push_back(drive + ":\\Program Files (x86)\\Steam\\steamapps\\common\\assettocorsa\\AssettoCorsa.exe");
        out.push_back(drive + ":\\Program Files\\Steam\\steamapps\\common\\assettocorsa\\AssettoCorsa.exe");
        out.push_back(drive + ":\\Steam\\steamapps\\common\\assettocorsa\\AssettoCorsa.exe");
    }
    return out;
}

std::vector<std::string> fixedSteamRoots(const std::string&) {
    return {"C:\\Program Files (x86)\\Steam", "C:\\Program Files\\Steam", "D:\\Steam", "E:\\Steam", "F:\\Steam"};
}

}  // namespace velkar::platform
