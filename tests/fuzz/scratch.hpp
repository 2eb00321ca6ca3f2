// A private folder for targets that read their input from a file, made once
// per process and removed at its end. It lies in memory (/dev/shm) where
// there is one: the code under test syncs its saves to disk, and on a disk
// that sync, not the parsing, would set the pace.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <unistd.h>

namespace velkar::fuzz {

inline const std::string& scratchDir() {
    static const std::string dir = [] {
        std::error_code ec;
        const std::filesystem::path shm = "/dev/shm";
        const bool inMemory = std::filesystem::is_directory(shm, ec) && access(shm.c_str(), W_OK) == 0;
        std::string tmpl = ((inMemory ? shm : std::filesystem::temp_directory_path()) / "velkar-fuzz-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        return tmpl;
    }();
    static const struct Remove {
        ~Remove() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remove;
    return dir;
}

inline void writeScratch(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) std::abort();
}

inline std::string readScratch(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace velkar::fuzz
