// JSON in and out with the conventions of the API and the config file.
//
// Out: record objects keep insertion order, objects built as maps are sorted
// with sortedObject(); '<', '>' and '&' inside strings become \u003c, \u003e,
// \u0026; numbers are written in their shortest round-trip form without
// exponent for ordinary magnitudes.
// In: only the first JSON value of a text is read; keys match exactly first,
// then without regard to letter case.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velkar::util {

namespace json = boost::json;

// Compact text, no trailing line feed.
std::string toJson(const json::value& v);
// Two-space indented text (config file layout), no trailing line feed.
std::string toJsonIndented(const json::value& v);

// An object whose keys are in ascending byte order (the map form of answers).
json::object sortedObject(std::map<std::string, json::value> members);
// The value with every object's keys sorted, recursively.
json::value sortKeysDeep(const json::value& v);

// How an empty list is written: as null (what an unset list reads as) or as [].
enum class EmptyList { Null, Array };
// A JSON array of the strings.
json::value stringList(const std::vector<std::string>& items, EmptyList empty);

// Reads the first JSON value of text; anything after it is ignored.
// An empty or blank text is an error, as is nesting deeper than maxDepth.
Result<json::value> parseFirstValue(std::string_view text, std::size_t maxDepth = 512);
// Reads the whole text as exactly one JSON value (trailing data is an error).
Result<json::value> parseWhole(std::string_view text, std::size_t maxDepth = 512);

// Member lookup: exact key first, else the first member equal without regard
// to ASCII letter case. nullptr when absent.
const json::value* findMember(const json::object& obj, std::string_view key);

// Strict field readers for request records. Absent or null leaves `out`
// unchanged and succeeds; a value of another type fails.
bool readBool(const json::object& obj, std::string_view key, bool& out);
bool readString(const json::object& obj, std::string_view key, std::string& out);
bool readStringList(const json::object& obj, std::string_view key, std::vector<std::string>& out);

}  // namespace velkar::util
