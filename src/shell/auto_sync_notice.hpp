// The texts of the desktop notice after an auto-sync cycle, in the stored
// language of the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/notice.hpp"

namespace velkar::shell {

// What a cycle did to the installation besides updating files.
struct InstallationChanges {
    int removed = 0;    // files the series dropped, removed
    int keptAside = 0;  // files the player changed, kept in the backup folder
    int restored = 0;   // originals put back
};

// The notice (the caller adds where a click leads), logged after "autosync: "
// where the desktop shows none; nullopt when the cycle changed nothing and
// nothing failed. Unknown language codes get English. bytesUpdated and
// bytesFetched: the sizes of the updated files and what of them came from
// the server; when less came, the notice says how much. staleSeries: those
// whose server (or CDN) served an older publish than the one installed.
std::optional<DesktopNotice> autoSyncNotice(std::string_view lang, int filesUpdated, int filesFailed,
                                            const std::vector<std::string>& updatedSeries,
                                            const std::vector<std::string>& failedSeries,
                                            const std::vector<std::string>& refusedSeries = {},
                                            std::int64_t bytesUpdated = 0, std::int64_t bytesFetched = 0,
                                            const std::vector<std::string>& staleSeries = {},
                                            const InstallationChanges& changes = {});

}  // namespace velkar::shell
