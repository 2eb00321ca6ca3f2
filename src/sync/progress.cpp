/*
 * Builds each message as a JSON object and turns it into text with util::toJson. encodeProgress
 * relies on the object keeping the order of insertion, while the other four functions go through
 * util::sortedObject. They share no state, so calls don't depend on each other.
 */
#include "sync/progress.hpp"

#include "util/json.hpp"

namespace velkar::sync {

std::string encodeProgress(const Progress& p) {
    util::json::object o;
    o.reserve(5);
    o.emplace("Done", p.Done);
    o.emplace("Total", p.Total);
    o.emplace("SpeedMBps", p.SpeedMBps);
    o.emplace("ETA", p.ETA);
    o.emplace("File", p.File);
    return util::toJson(o);
}

// The name is built from pointer and length because a string_view need not end in a zero byte.
std::string encodeAnalysisProgress(int done, int total, std::string_view file) {
    return util::toJson(util::sortedObject({
        {"Done", done},
        {"File", util::json::string(file.data(), file.size())},
        {"Total", total},
        {"phase", "analysis"},
    }));
}

std::string encodeAutoSyncFailure(std::string_view series) {
    return util::toJson(util::sortedObject({
        {"Done", 0},
        {"File", util::json::string(series.data(), series.size())},
        {"Total", 0},
        {"error", "AutoSync Analyse fehlgeschlagen"},
        {"phase", "analysis"},
    }));
}

// Done equals Total, so the series reads as complete; for a count of 0 only the absent "error"
// member tells this from encodeAutoSyncFailure.
std::string encodeAutoSyncUpToDate(std::string_view series, int count) {
    return util::toJson(util::sortedObject({
        {"Done", count},
        {"File", util::json::string(series.data(), series.size())},
        {"Total", count},
        {"phase", "analysis"},
    }));
}

std::string encodeAutoSyncDownload(int done, int total, double speedMiBps, std::string_view file) {
    return util::toJson(util::sortedObject({
        {"Done", done},
        {"File", util::json::string(file.data(), file.size())},
        {"SpeedMBps", speedMiBps},
        {"Total", total},
        {"phase", "download"},
    }));
}

}  // namespace velkar::sync
