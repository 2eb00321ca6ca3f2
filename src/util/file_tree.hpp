// A read-only tree of files (the web directory built into the executable).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velkar::util {

class FileTree {
public:
    FileTree() = default;
    explicit FileTree(std::map<std::string, std::string_view, std::less<>> files) : files_(std::move(files)) {}

    // path relative to the tree root, '/'-separated, no leading slash.
    std::optional<std::string_view> read(std::string_view path) const {
        auto it = files_.find(path);
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }
    // True when some file lies below path ("" is the root).
    bool isDir(std::string_view path) const {
        if (path.empty()) return !files_.empty();
        std::string prefix(path);
        if (prefix.back() != '/') prefix.push_back('/');
        auto it = files_.lower_bound(prefix);
        return it != files_.end() && it->first.starts_with(prefix);
    }
    // The files below prefix, with prefix and its slash removed.
    std::optional<FileTree> sub(std::string_view prefix) const {
        std::string p(prefix);
        if (!p.empty() && p.back() != '/') p.push_back('/');
        std::map<std::string, std::string_view, std::less<>> out;
        for (auto it = files_.lower_bound(p); it != files_.end() && it->first.starts_with(p); ++it)
            out.emplace(it->first.substr(p.size()), it->second);
        if (out.empty()) return std::nullopt;
        return FileTree(std::move(out));
    }

private:
    std::map<std::string, std::string_view, std::less<>> files_;
};

}  // namespace velkar::util
