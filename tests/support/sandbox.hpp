// Temporary folders for tests, and the sandbox every test that touches the
// environment runs in: its own HOME, config folder and temp folder, with the
// environment restored when the test ends.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/autostart_entry.hpp"

namespace velkar::test {

// Sets a variable in this process's environment: the C runtime's and (on
// Windows) the system's copy alike, which child processes inherit.
void setEnvironment(const std::string& name, const std::string& value);

// The temporary folder and the autostart entry's place as start-up would
// read them from this process's environment now (a sandbox's, once isolated).
std::string currentTempFolder();
platform::AutostartPlace currentAutostartPlace();

// Writes content, making the parent folders first.
void writeFile(const std::filesystem::path& path, std::string_view content);
// The whole file; "" when it can't be read.
std::string readFile(const std::filesystem::path& path);
// True for anything at path, a broken symbolic link included.
bool exists(const std::filesystem::path& path);

// A fresh temporary folder, removed with the object (read-only folders a test
// left behind included).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const std::string& path() const { return text_; }
    std::string operator/(std::string_view rel) const { return text_ + "/" + std::string(rel); }

    // Below root(); parent folders are made.
    std::filesystem::path write(const std::filesystem::path& rel, std::string_view content) const;
    std::filesystem::path mkdir(const std::filesystem::path& rel) const;

private:
    std::filesystem::path root_;
    std::string text_;
};

// Variables to set (a value) or remove (nullopt).
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A temporary folder laid out as a user's: home/ and tmp/ exist; the config
// folder and the XDG config folder (not below home/, so that a test can tell
// it from the default) are left for the code under test to make.
// set() and unset() change this process's environment until the sandbox ends.
class Sandbox : public TempDir {
public:
    Sandbox();
    ~Sandbox();

    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path configDir() const { return root() / "config"; }
    std::filesystem::path tmp() const { return root() / "tmp"; }
    std::filesystem::path xdgConfig() const { return root() / "xdg"; }

    // HOME, VELKAR_CONFIG_DIR, TMPDIR and XDG_CONFIG_HOME pointing here: what a
    // process started in the sandbox gets.
    Environment environment() const;
    // Points this process at the sandbox (environment(), and TMP and TEMP
    // at tmp()).
    void isolate();

    void set(const std::string& name, const std::string& value);
    // The temporary folder of this process (and of the code under test that
    // asks the system for it): TMPDIR, TMP and TEMP.
    void setTempFolder(const std::string& path);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velkar::test
