// The texts of the desktop notice after an auto-sync cycle, in the stored
// language of the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkar::shell {

struct Notice {
    std::string title;
    std::string body;
};

// nullopt when the cycle changed nothing and nothing failed. Unknown language
// codes get English.
std::optional<Notice> autoSyncNotice(std::string_view lang, int filesUpdated, int filesFailed,
                                     const std::vector<std::string>& updatedSeries,
                                     const std::vector<std::string>& failedSeries);

}  // namespace velkar::shell
