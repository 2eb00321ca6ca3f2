// The text form of the ledger and the switch journal: one record per line,
// fields separated by tabs, the first field naming the record; a field that
// holds '%', a tab or a line break has them written as %25, %09, %0A, %0D.
// Written and read field by field, so a ledger of many thousand files is
// never held twice as a document tree.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkar::sync::detail {

inline void appendField(std::string& out, std::string_view field) {
    out.push_back('\t');
    for (char c : field) {
        switch (c) {
            case '%': out += "%25"; break;
            case '\t': out += "%09"; break;
            case '\n': out += "%0A"; break;
            case '\r': out += "%0D"; break;
            default: out.push_back(c);
        }
    }
}

inline std::optional<std::string> unescapeField(std::string_view f) {
    std::string out;
    out.reserve(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            out.push_back(f[i]);
            continue;
        }
        if (i + 2 >= f.size()) return std::nullopt;
        const std::string_view hex = f.substr(i + 1, 2);
        if (hex == "25") out.push_back('%');
        else if (hex == "09") out.push_back('\t');
        else if (hex == "0A") out.push_back('\n');
        else if (hex == "0D") out.push_back('\r');
        else return std::nullopt;
        i += 2;
    }
    return out;
}

inline std::optional<std::int64_t> numberField(std::string_view f) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    if (ec != std::errc() || end != f.data() + f.size() || f.empty()) return std::nullopt;
    return v;
}

inline std::optional<std::uint64_t> unsignedField(std::string_view f) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    if (ec != std::errc() || end != f.data() + f.size() || f.empty()) return std::nullopt;
    return v;
}

// Reads a text of such lines: next() gives each line's fields (views into
// the text) until the end; a last line without its line feed counts as cut
// short.
class RecordReader {
public:
    explicit RecordReader(std::string_view text) : rest_(text) {}
    // The next line's fields, or nothing at the end of the text.
    std::optional<std::vector<std::string_view>> next() {
        if (rest_.empty()) return std::nullopt;
        const auto nl = rest_.find('\n');
        if (nl == std::string_view::npos) {
            cut_ = true;
            return std::nullopt;
        }
        std::string_view line = rest_.substr(0, nl);
        rest_.remove_prefix(nl + 1);
        std::vector<std::string_view> fields;
        for (auto tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t')) {
            fields.push_back(line.substr(0, tab));
            line.remove_prefix(tab + 1);
        }
        fields.push_back(line);
        return fields;
    }
    bool cutShort() const { return cut_; }

private:
    std::string_view rest_;
    bool cut_ = false;
};

}  // namespace velkar::sync::detail
