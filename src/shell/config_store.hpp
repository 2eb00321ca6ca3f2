// The persisted settings: one JSON file, read anew by every reader.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace velkar::shell {

struct Config {
    std::string AssettoCorsaDir;
    bool Autostart = false;
    bool MinimizeToTray = false;
    bool AutoSyncEnabled = false;
    // nullopt is written as null (never set or cleared); an empty list read
    // from the file as [] is written back as [].
    std::optional<std::vector<std::string>> AutoSyncSeries;
    bool Configured = false;
    std::string Language;

    const std::vector<std::string>& autoSyncSeries() const;
};

std::string cfgDirDefault();
std::string cfgPath();

// Never fails: a missing, empty or malformed file gives defaults; a field of
// the wrong type keeps its default while the others are read. A UTF-8 byte
// order mark at the start is passed over.
Config loadConfig();
// Atomic (temp file + rename) and serialised within the process. When
// config.json is a link, the file it points to is replaced. A file that
// can't be decoded is first copied to config.json.unreadable beside it.
util::Status saveConfig(const Config& cfg);
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";
util::Status setAssettoCorsaDir(const std::string& root);

// Load, change, save as one step that no other save of this process interleaves.
util::Status updateConfig(const std::function<void(Config&)>& change);

// The record in its file form (field order of the file).
util::json::value configToJson(const Config& cfg);
Config configFromJson(const util::json::value& v);
// The exact text of config.json.
std::string encodeConfig(const Config& cfg);

}  // namespace velkar::shell
