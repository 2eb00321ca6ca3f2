// Writes the demo's source folder: three small series of car and track files
// with fixed content and times, the same bytes on every machine.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The state advances by a fixed odd step and the output is a mix of it. Unsigned 64-bit arithmetic
// wraps, so a seed gives the same sequence on every machine.
struct SplitMix64 {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// Cuts each 64-bit value into bytes by shifting, low byte first, so the host's byte order does not
// matter. A size of 10 takes eight bytes from the first value and two from the second.
std::string noise(std::uint64_t seed, std::size_t size) {
    SplitMix64 rng{seed};
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t v = rng.next();
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
    }
    return out;
}

constexpr std::int64_t kBaseTime = 1709280000;  // 2024-03-01 08:00 UTC
// Number of put calls so far. It sets the file times, so adding or reordering files shifts those
// of the files after them.
int fileCount = 0;

bool put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // The unnamed stream closes at the end of this statement. Were it still open, a later flush
    // could overwrite the time set below.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    timespec t[2];
    // One hour apart: the first file gets 08:00, the third 10:00.
    t[0].tv_sec = t[1].tv_sec = kBaseTime + 3600 * fileCount++;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, path.c_str(), t, 0) == 0;
}

std::uint64_t seedOf(const std::string& s) {
    std::uint64_t h = 1469598103934665603ull;
    // Unsigned, because a signed char above 127 would sign-extend and change the hash between
    // platforms.
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Seeds come from id and extension, so a car's files differ from each other yet stay the same
// between runs. The brand is the name up to its first space, "Falcon" for "Falcon GT3". The first
// failing put skips the rest.
bool car(const fs::path& series, const std::string& id, const std::string& name, std::size_t kn5KiB) {
    fs::path d = series / "content" / "cars" / id;
    return put(d / (id + ".kn5"), noise(seedOf(id + ".kn5"), kn5KiB * 1024)) &&
           put(d / "data.acd", noise(seedOf(id + ".acd"), 96 * 1024)) &&
           put(d / "ui" / "ui_car.json", "{\n  \"name\": \"" + name + "\",\n  \"brand\": \"" +
                                             name.substr(0, name.find(' ')) +
                                             "\",\n  \"class\": \"race\",\n  \"tags\": [\"demo\"]\n}\n") &&
           put(d / "skins" / "00_demo" / "preview.jpg", noise(seedOf(id + ".jpg"), 48 * 1024)) &&
           put(d / "sfx" / "GUIDs.txt", "{demo-" + id + "} event:/cars/" + id + "/engine_ext\n");
}

// Takes four time steps where a car takes five.
bool track(const fs::path& series, const std::string& id, const std::string& name, std::size_t kn5KiB) {
    fs::path d = series / "content" / "tracks" / id;
    return put(d / (id + ".kn5"), noise(seedOf(id + ".kn5"), kn5KiB * 1024)) &&
           put(d / "data" / "surfaces.ini", "[SURFACE_0]\nKEY=ROAD\nFRICTION=0.98\nIS_VALID_TRACK=1\n") &&
           put(d / "ui" / "ui_track.json",
               "{\n  \"name\": \"" + name + "\",\n  \"country\": \"Demo\",\n  \"pitboxes\": \"24\"\n}\n") &&
           put(d / "ui" / "preview.png", noise(seedOf(id + ".png"), 64 * 1024));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    fs::path out = argv[1];
    std::error_code ec;
    // Deletes everything at the given path first, so no files of an earlier run remain.
    fs::remove_all(out, ec);
    bool ok = car(out / "GT3 Sprint", "demo_gt3_falcon", "Falcon GT3", 1200) &&
              car(out / "GT3 Sprint", "demo_gt3_kestrel", "Kestrel GT3", 900) &&
              track(out / "GT3 Sprint", "demo_valley_ring", "Valley Ring", 1500) &&
              car(out / "Touring Cup", "demo_tc_hatch", "Hatch TC", 700) &&
              track(out / "Touring Cup", "demo_harbour_street", "Harbour Street", 1100) &&
              car(out / "Drift Night", "demo_drift_coupe", "Coupe Drift", 800) &&
              track(out / "Drift Night", "demo_night_yard", "Night Yard", 600);
    if (!ok) {
        std::fprintf(stderr, "cannot write the sample below %s\n", out.c_str());
        return 1;
    }
    return 0;
}
