/*
 * Writes and reads JSON on top of Boost.JSON. Output goes through one recursive writer, which
 * hands strings to appendEscaped() and floating-point numbers to appendDouble() and serves both
 * the compact and the indented form. Input is parsed either up to the first complete value or as a
 * whole text, with failures returned as Error. The field readers share findMember() for their
 * lookup and write to their output argument only once the value has passed its type checks.
 */
#include "util/json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "util/hex.hpp"
#include "util/text.hpp"

namespace velkar::util {
namespace {

// Handles one ASCII byte or one whole UTF-8 sequence per turn, so the output is valid UTF-8
// whatever bytes s holds.
void appendEscaped(std::string& out, std::string_view s) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<': out += "\\u003c"; break;
                case '>': out += "\\u003e"; break;
                case '&': out += "\\u0026"; break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        out += "\\u00";
                        appendHex(out, &c, 1);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++p;
            continue;
        }
        // Validate one UTF-8 sequence; invalid bytes become U+FFFD.
        int len = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC2 && c <= 0xDF) ? 2 : 0;
        // The 0xE0 branch above also catches 0xF5 and up, which start no valid sequence. Stray
        // continuation bytes and 0xC0 or 0xC1 already have length 0.
        if (c >= 0xF5) len = 0;
        bool ok = len > 0 && end - p >= len;
        for (int i = 1; ok && i < len; ++i) ok = (p[i] & 0xC0) == 0x80;
        if (ok && len == 3) {
            unsigned cp = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
            // Refuses overlong forms and surrogates: E0 80 80 decodes to 0, ED A0 80 to 0xD800.
            ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
            // The line and paragraph separators are legal raw in JSON but were long treated as
            // line ends in JavaScript source.
            if (ok && (cp == 0x2028 || cp == 0x2029)) {
                out += cp == 0x2028 ? "\\u2028" : "\\u2029";
                p += 3;
                continue;
            }
        } else if (ok && len == 2 && c == 0xC2 && p[1] < 0xA0) {
            // C1 controls, like DEL above: legal raw, but a terminal that
            // shows the output would act on them.
            out += "\\u00";
            appendHex(out, p + 1, 1);
            p += 2;
            continue;
        } else if (ok && len == 4) {
            unsigned cp = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
            // Bounds the range on both sides: F0 80 80 80 decodes to 0 and F4 90 80 80 to
            // 0x110000, and both are refused.
            ok = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (!ok) {
            out += "\\ufffd";
            // Skips one byte, not the presumed length, so valid text after a broken sequence
            // survives: E2 82 followed by "a" gives two replacements and then the "a".
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), len);
        p += len;
    }
    out.push_back('"');
}

void appendDouble(std::string& out, double d) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    double a = std::fabs(d);
    // Zero would pass the lower bound and is kept out of the exponent form. Between the two limits
    // the shortest fixed form fits well within buf.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        std::string s(buf, r.ptr);
        // "1e-07" -> "1e-7": exponent without leading zeros.
        auto e = s.find('e');
        if (e != std::string::npos && e + 2 < s.size()) {
            // Position e + 1 holds the sign, so the digits start at e + 2. The loop leaves at
            // least one digit, and 1e+21 passes unchanged.
            std::size_t digits = e + 2;
            while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
        }
        out += s;
    } else {
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        out.append(buf, r.ptr);
    }
}

// An indent of 0 means compact output without any line breaks or spaces; depth is the nesting
// level of v and sets the margin of its closing bracket.
void write(std::string& out, const json::value& v, int indent, int depth) {
    auto newline = [&](int d) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(d * indent), ' ');
    };
    switch (v.kind()) {
        case json::kind::null: out += "null"; break;
        case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case json::kind::int64: out += std::to_string(v.get_int64()); break;
        case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
        case json::kind::double_: appendDouble(out, v.get_double()); break;
        case json::kind::string: appendEscaped(out, v.get_string()); break;
        case json::kind::array: {
            const auto& a = v.get_array();
            out.push_back('[');
            bool first = true;
            for (const auto& e : a) {
                if (!first) out.push_back(',');
                first = false;
                if (indent) newline(depth + 1);
                write(out, e, indent, depth + 1);
            }
            // An empty array stays "[]" even in the indented form.
            if (indent && !a.empty()) newline(depth);
            out.push_back(']');
            break;
        }
        case json::kind::object: {
            const auto& o = v.get_object();
            out.push_back('{');
            bool first = true;
            for (const auto& m : o) {
                if (!first) out.push_back(',');
                first = false;
                if (indent) newline(depth + 1);
                appendEscaped(out, m.key());
                out += indent ? ": " : ":";
                write(out, m.value(), indent, depth + 1);
            }
            if (indent && !o.empty()) newline(depth);
            out.push_back('}');
            break;
        }
    }
}

}  // namespace

std::string toJson(const json::value& v) {
    std::string out;
    write(out, v, 0, 0);
    return out;
}

std::string toJsonIndented(const json::value& v) {
    std::string out;
    write(out, v, 2, 0);
    return out;
}

json::object sortedObject(std::map<std::string, json::value> members) {
    json::object o;
    o.reserve(members.size());
    // The map iterates in byte order and json::object keeps insertion order, so the result comes
    // out sorted.
    for (auto& [k, v] : members) o.emplace(k, std::move(v));
    return o;
}

// Builds a new value and leaves v alone. Array elements keep their order while objects inside them
// are sorted; scalars are copied as they are.
json::value sortKeysDeep(const json::value& v) {
    if (v.is_array()) {
        json::array a;
        for (const auto& e : v.get_array()) a.push_back(sortKeysDeep(e));
        return a;
    }
    if (v.is_object()) {
        std::map<std::string, json::value> m;
        for (const auto& kv : v.get_object()) m[std::string(kv.key())] = sortKeysDeep(kv.value());
        return sortedObject(std::move(m));
    }
    return v;
}

json::value stringList(const std::vector<std::string>& items, EmptyList empty) {
    if (items.empty() && empty == EmptyList::Null) return nullptr;
    json::array a;
    for (const auto& s : items) a.emplace_back(s);
    return a;
}

Result<json::value> parseFirstValue(std::string_view text, std::size_t maxDepth) {
    json::parse_options opt;
    opt.max_depth = maxDepth;
    json::stream_parser p({}, opt);
    boost::system::error_code ec;
    // Stops after the first complete value and leaves the rest of the text unread.
    p.write_some(text.data(), text.size(), ec);
    // A bare number such as 12 could still gain digits, so it counts as complete only once
    // finish() declares the end of input.
    if (!ec && !p.done()) p.finish(ec);
    if (ec) {
        // Cut-off text and blank text get the same message, even where the parser calls the blank
        // one a syntax error.
        if (ec == json::error::incomplete ||
            (ec == json::error::syntax && text.find_first_not_of(" \t\r\n") == std::string_view::npos))
            return fail("unexpected end of JSON input");
        return fail(ec.message());
    }
    if (!p.done()) return fail("unexpected end of JSON input");
    return p.release();
}

Result<json::value> parseWhole(std::string_view text, std::size_t maxDepth) {
    json::parse_options opt;
    opt.max_depth = maxDepth;
    boost::system::error_code ec;
    json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, opt);
    if (ec) {
        // Only blank text gets the fixed message here; a cut-off value keeps the parser's own
        // wording.
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("unexpected end of JSON input");
        return fail(ec.message());
    }
    return v;
}

// With members "Name" and "name", the key "name" finds the second by exact match, while "NAME"
// finds the first through the scan. The pointer refers into obj and is valid only while that
// member stays in place.
const json::value* findMember(const json::object& obj, std::string_view key) {
    if (auto it = obj.find(json::string_view(key.data(), key.size())); it != obj.end()) return &it->value();
    for (const auto& m : obj)
        if (equalsIgnoreCaseAscii(std::string_view(m.key().data(), m.key().size()), key)) return &m.value();
    return nullptr;
}

bool readBool(const json::object& obj, std::string_view key, bool& out) {
    const auto* v = findMember(obj, key);
    if (!v || v->is_null()) return true;
    if (!v->is_bool()) return false;
    out = v->get_bool();
    return true;
}

bool readString(const json::object& obj, std::string_view key, std::string& out) {
    const auto* v = findMember(obj, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    // An empty string counts as a value and overwrites out, unlike null.
    out = std::string(v->get_string());
    return true;
}

bool readStringList(const json::object& obj, std::string_view key, std::vector<std::string>& out) {
    const auto* v = findMember(obj, key);
    if (!v || v->is_null()) return true;
    if (!v->is_array()) return false;
    // Collected apart from out, so a wrong element late in the list, as in ["a", 1], fails without
    // leaving a partial result.
    std::vector<std::string> items;
    for (const auto& e : v->get_array()) {
        if (e.is_null()) {
            // A null element becomes an empty string and keeps its position: ["a", null] reads as
            // two items.
            items.emplace_back();
            continue;
        }
        if (!e.is_string()) return false;
        items.emplace_back(e.get_string());
    }
    out = std::move(items);
    return true;
}

}  // namespace velkar::util
