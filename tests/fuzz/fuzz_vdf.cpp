// Steam's libraryfolders.vdf, read for its "path" entries. Every folder named
// to the caller must exist.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "discovery/discovery.hpp"
#include "fuzz_check.hpp"
#include "scratch.hpp"

using namespace velkar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::scratchDir() + "/libraryfolders.vdf";
    fuzz::writeScratch(path, std::string_view(reinterpret_cast<const char*>(data), size));
    discovery::parseLibraryFolders(path, [](const std::string& folder) {
        std::error_code ec;
        FUZZ_CHECK(std::filesystem::is_directory(folder, ec), "named a folder that is none: " + folder);
    });
    return 0;
}
