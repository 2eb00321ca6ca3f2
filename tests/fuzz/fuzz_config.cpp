// config.json as the user or another program may have left it. Loading never
// fails; whatever was loaded is saved and must load back unchanged, and a
// file that could not be decoded is kept beside it before it is replaced.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_check.hpp"
#include "scratch.hpp"
#include "shell/config_store.hpp"

using namespace velkar;

namespace {

bool same(const shell::Config& a, const shell::Config& b) {
    return a.AssettoCorsaDir == b.AssettoCorsaDir && a.Autostart == b.Autostart &&
           a.MinimizeToTray == b.MinimizeToTray && a.AutoSyncEnabled == b.AutoSyncEnabled &&
           a.AutoSyncSeries == b.AutoSyncSeries && a.Configured == b.Configured && a.Language == b.Language;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::scratchDir() + "/config.json";
    std::error_code ec;
    std::filesystem::remove(path + std::string(shell::kUnreadableSuffix), ec);
    fuzz::writeScratch(path, std::string_view(reinterpret_cast<const char*>(data), size));

    shell::ConfigStore store(path);
    shell::Config cfg = store.load();
    auto st = store.save(cfg);
    FUZZ_CHECK(st.has_value(), "save failed: " + (st ? std::string() : st.error().text()));
    shell::ConfigStore fresh(path);
    FUZZ_CHECK(same(fresh.load(), cfg), "settings changed on a save: " + shell::encodeConfig(cfg));
    auto v = util::parseWhole(shell::encodeConfig(cfg));
    FUZZ_CHECK(v && same(shell::configFromJson(*v), cfg), "the written form does not read back");
    return 0;
}
