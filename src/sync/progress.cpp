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

std::string encodeAnalysisProgress(int done, int total, std::string_view file) {
    return util::toJson(util::sortedObject({
        {"Done", done},
        {"File", util::json::string(file.data(), file.size())},
        {"Total", total},
        {"phase", "analysis"},
    }));
}

}  // namespace velkar::sync
