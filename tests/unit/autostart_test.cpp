/*
 * Checks how autostart is switched on and off on a real folder tree in a sandbox, and which text
 * the entry gets. The fixture's tests call setAutostart() and then look at the files: the entry
 * itself, older startup files, foreign entries, modes and error texts. The AutostartValue tests
 * touch no autostart folder; for them execArguments() undoes the escaping of an Exec line, so the
 * result can be compared with the path that went in.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/autostart_entry.hpp"
#include "platform/executable.hpp"
#include "platform/process.hpp"
#include "shell/autostart.hpp"
#include "shell/config_store.hpp"
#include "support/isolated_test.hpp"

namespace velkar {
namespace {

using test::readFile;
using test::Sandbox;
namespace fs = std::filesystem;

class AutostartTest : public test::IsolatedTest {
protected:
    fs::path folder() const { return sb.xdgConfig() / "autostart"; }
    fs::path entry() const { return folder() / "Velkar.desktop"; }
};

// Settings and autostart folders made under a permissive umask must not let
// another local user replace what is in them.
TEST_F(AutostartTest, NewFoldersAre0755AndFiles0644WhateverTheUmask) {
    shell::ConfigStore store((sb.root() / "cfg" / "deeper" / "config.json").string());
    // With umask 0 nothing is masked, so the modes on disk are those the code asked for: a folder
    // made with 0777 would show as 0777 here, while the usual 022 would hide that as 0755.
    const mode_t old = ::umask(0);
    // Results are only kept here and asserted once the umask is back, since a failing ASSERT_TRUE
    // returns at once and would leave 0 to the tests that follow.
    const bool savedConfig = store.save(shell::Config{}).has_value();
    const bool setEntry = shell::setAutostart(test::currentAutostartPlace(), true).has_value();
    ::umask(old);
    ASSERT_TRUE(savedConfig);
    ASSERT_TRUE(setEntry);
    struct Case {
        fs::path path;
        fs::perms want;
    } cases[] = {
        {sb.root() / "cfg", fs::perms(0755)},
        {sb.root() / "cfg" / "deeper", fs::perms(0755)},
        {sb.xdgConfig(), fs::perms(0755)},
        {folder(), fs::perms(0755)},
        {sb.root() / "cfg" / "deeper" / "config.json", fs::perms(0644)},
        {entry(), fs::perms(0644)},
    };
    // perms::all is 0777, so setuid, setgid and sticky bits are not compared.
    for (const auto& c : cases) EXPECT_EQ(fs::status(c.path).permissions() & fs::perms::all, c.want) << c.path;
}

TEST_F(AutostartTest, OnAndOffTwiceAndOldStartupFilesRemoved) {
    // The folder does not exist yet: it is made, since the entry lives there.
    ASSERT_FALSE(fs::exists(folder()));
    // The second round finds the entry already there and the old files put back: switching on
    // again must replace the one and remove the others just the same.
    for (int i = 0; i < 2; ++i) {
        sb.write("xdg/autostart/Velkar.lnk", "x");
        sb.write("xdg/autostart/Velkar_Autostart.cmd", "x");
        sb.write("xdg/autostart/other.desktop", "keep");
        ASSERT_TRUE(shell::setAutostart(test::currentAutostartPlace(), true).has_value());
        ASSERT_TRUE(fs::exists(entry()));
        const std::string text = readFile(entry());
        // The entry names the running executable, which here is the test program.
        EXPECT_NE(text.find("Exec=\"" + *platform::executablePath() + "\"\n"), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(folder() / "Velkar.lnk"));
        EXPECT_FALSE(fs::exists(folder() / "Velkar_Autostart.cmd"));
        EXPECT_FALSE(fs::exists(folder() / "Velkar.desktop.tmp"));
        EXPECT_EQ(readFile(folder() / "other.desktop"), "keep");
    }
    // In the second round there is no entry left to remove, yet switching off must succeed and
    // still clear the old shortcut.
    for (int i = 0; i < 2; ++i) {
        sb.write("xdg/autostart/Velkar.lnk", "x");
        ASSERT_TRUE(shell::setAutostart(test::currentAutostartPlace(), false).has_value());
        EXPECT_FALSE(fs::exists(entry()));
        EXPECT_FALSE(fs::exists(folder() / "Velkar.lnk"));
    }
}

TEST_F(AutostartTest, DefaultFolderUnderHome) {
    // Without this variable the folder falls back to .config below HOME, both when asked for and
    // when written to.
    sb.unset("XDG_CONFIG_HOME");
    auto dir = shell::userStartupDir(test::currentAutostartPlace());
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, (sb.root() / "home" / ".config" / "autostart").string());
    ASSERT_TRUE(shell::setAutostart(test::currentAutostartPlace(), true).has_value());
    EXPECT_TRUE(fs::exists(sb.root() / "home" / ".config" / "autostart" / "Velkar.desktop"));
}

TEST_F(AutostartTest, FolderErrorsChangeNothing) {
    // A witness: a working setAutostart() removes this shortcut from its folder, so finding it at
    // the end shows that neither failed call did.
    sb.write("xdg/autostart/Velkar.lnk", "x");
    // No home at all: the folder can't be named.
    sb.unset("XDG_CONFIG_HOME");
    // Both variables have to go, since HOME alone would still yield a folder.
    sb.unset("HOME");
    auto st = shell::setAutostart(test::currentAutostartPlace(), false);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "Autostart-Ordner ermitteln: HOME ist leer");

    // The autostart path is a file.
    sb.set("XDG_CONFIG_HOME", (sb.root() / "bad").string());
    sb.write("bad/autostart", "not a folder");
    st = shell::setAutostart(test::currentAutostartPlace(), true);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "Autostart-Ordner ermitteln: Autostart-Pfad ist keine Directory: " +
                                     (sb.root() / "bad/autostart").string());
    EXPECT_TRUE(fs::exists(folder() / "Velkar.lnk"));
}

TEST(AutostartValue, RunValueIsTheQuotedPath) {
    // The quotes keep a path with spaces in one piece; unquoted, Windows could take C:\Program for
    // the program. Backslashes stay as they are.
    EXPECT_EQ(platform::runValue("C:\\Program Files\\Velkar\\Velkar.exe"), "\"C:\\Program Files\\Velkar\\Velkar.exe\"");
}

// Reads an Exec value back the way a desktop session does: string escapes
// first, then the quoting rules of the Exec key, then %% -> %.
std::vector<std::string> execArguments(const std::string& value) {
    // Undoes the string escapes: two backslashes and a quote become one backslash and a quote, of
    // which the quoting pass below makes a bare quote. A backslash at the very end is kept.
    std::string s;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char n = value[++i];
            s += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
        } else {
            s += value[i];
        }
    }
    std::vector<std::string> args;
    std::string cur;
    // any tells an empty argument from none: "" sets it while cur stays empty, so that argument is
    // kept, but a run of spaces adds nothing.
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            if (c == '"')
                quoted = false;
            else if (c == '\\' && i + 1 < s.size())
                cur += s[++i];
            else
                cur += c;
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ' ') {
            if (any) args.push_back(cur);
            cur.clear();
            any = false;
        } else if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') {
            cur += '%';
            ++i;
            any = true;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any) args.push_back(cur);
    for (auto& a : args) {
        std::string out;
        // Percent signs from inside quotes arrive here still doubled. One of each pair is copied
        // and its twin skipped, so 50%% off becomes 50% off.
        for (std::size_t i = 0; i < a.size(); ++i) {
            out += a[i];
            if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
        }
        a = out;
    }
    return args;
}

TEST(AutostartValue, DesktopEntryStartsTheExactPathAndIsValid) {
    Sandbox sb;
    const bool haveValidator = platform::findProgram("desktop-file-validate").has_value();
    // A plain path, one with spaces, and one with the characters that Exec treats specially:
    // percent, dollar, backtick, quote and backslash.
    for (const std::string path :
         {"/usr/bin/velkar", "/opt/My Games/Velkar/velkar", "/opt/50% off/$HOME `x`/a\"b\\c/velkar"}) {
        SCOPED_TRACE(path);
        auto text = platform::desktopEntry(path);
        ASSERT_TRUE(text.has_value());
        auto at = text->find("\nExec=");
        ASSERT_NE(at, std::string::npos);
        auto end = text->find('\n', at + 1);
        // at is the newline before the key, so the search for the line's end starts one later, and
        // the value begins 6 further on: the newline plus the five characters of Exec=.
        EXPECT_EQ(execArguments(text->substr(at + 6, end - at - 6)), std::vector<std::string>{path});

        // Where the validator is not installed, the comparison above still runs for every path.
        if (!haveValidator) continue;
        auto file = sb.write("Velkar.desktop", *text);
        // The file name is passed as $0, so the shell does not parse it. 2>&1 brings in complaints
        // from standard error, so the empty output expected below also rules out mere warnings.
        auto r = platform::runCommand("sh", {"-c", "desktop-file-validate \"$0\" 2>&1", file.string()});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->exitStatus, 0) << r->output;
        EXPECT_EQ(r->output, "") << *text;
    }
    // A line break would end the Exec line in the middle of the path, so such a path must get no
    // entry at all.
    EXPECT_FALSE(platform::desktopEntry("/opt/line\nbreak/velkar").has_value());
}

}  // namespace
}  // namespace velkar
