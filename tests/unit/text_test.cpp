// Text from outside (manifest names, server answers) on its way to a
// terminal: control characters are written out, everything else stays.
#include <gtest/gtest.h>

#include <string>

#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velkar {
namespace {

TEST(EscapeControls, WritesOutWhatATerminalWouldActOn) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"plain, with UTF-8 and backslashes", "cars/ü/ß €/𝄞 C:\\x", "cars/ü/ß €/𝄞 C:\\x"},
        {"title (OSC ... BEL)", "\x1b]0;owned\x07.kn5", "\\x1b]0;owned\\x07.kn5"},
        {"colour", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"fake line", "a.txt\nvelkar: done\r", "a.txt\\x0avelkar: done\\x0d"},
        {"tab, NUL and DEL", std::string("a\tb\0c\x7f", 6), "a\\x09b\\x00c\\x7f"},
        {"C1 CSI and NEL in UTF-8", "\xc2\x9b[31m\xc2\x85", "\\u009b[31m\\u0085"},
        {"no-break space is no control", "\xc2\xa0", "\xc2\xa0"},
        {"a raw CSI byte, no UTF-8", "\x9b[31m", "\\x9b[31m"},
        {"cut and overlong sequences", "\xe2\x82 \xc0\xaf", "\\xe2\\x82 \\xc0\\xaf"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::escapeControls(c.in), c.out) << c.name;
}

// One rule for every name that must be UTF-8 (series names on the command
// line, published file names); escapeControls lets the same sequences through.
TEST(Utf8, WellFormedAtEachBoundaryAndNothingElse) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ASCII up to DEL", "a\x7f", true},
        {"U+0080 and U+07FF", "\xc2\x80\xdf\xbf", true},
        {"U+0800 and U+FFFF", "\xe0\xa0\x80\xef\xbf\xbf", true},
        {"U+10000 and U+10FFFF", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},
        {"overlong in two bytes", "\xc1\xbf", false},
        {"overlong in three bytes", "\xe0\x9f\xbf", false},
        {"overlong in four bytes", "\xf0\x8f\xbf\xbf", false},
        {"first surrogate", "\xed\xa0\x80", false},
        {"last surrogate", "\xed\xbf\xbf", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
        {"no lead byte F5", "\xf5\x80\x80\x80", false},
        {"stray continuation byte", "a\x80", false},
        {"cut short at the end", "a\xe2\x82", false},
        {"cut short by an ASCII 'a'", "\xe2\x82\x61", false},
    };
    for (const auto& c : cases) EXPECT_EQ(util::isValidUtf8(c.text), c.valid) << c.name;
}

TEST(EscapeControls, LogLinesAndJsonCarryNoRawControls) {
    std::string logged;
    util::setLogSink([&](std::string_view line) { logged += line; });
    util::logf("analyse: {}", "\x1b]52;c;cHduZWQ=\x07x\nfake");
    util::setLogSink({});
    EXPECT_TRUE(logged.ends_with(" analyse: \\x1b]52;c;cHduZWQ=\\x07x\\x0afake\n")) << logged;

    // JSON already escapes C0; DEL and C1 too, so --json output is as safe.
    EXPECT_EQ(util::toJson(util::json::value("\x1b\x7f\xc2\x9b\xc2\xa0")), "\"\\u001b\\u007f\\u009b\xc2\xa0\"");
}

}  // namespace
}  // namespace velkar
