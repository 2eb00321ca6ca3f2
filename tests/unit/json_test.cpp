#include <gtest/gtest.h>

#include "util/json.hpp"

using namespace velkar::util;

TEST(Json, EscapesMarkupCharactersAndKeepsRecordOrder) {
    json::object o;
    o.emplace("z", "<a & b>");
    o.emplace("a", 1);
    EXPECT_EQ(toJson(o), R"({"z":"\u003ca \u0026 b\u003e","a":1})");
}
