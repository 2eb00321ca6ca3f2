/*
 * Makes temporary folders that remove themselves and changes the process's environment so that it
 * can be put back. Sandbox sits on TempDir, so the folder exists before its subfolders are made,
 * and the environment is restored before the folder goes. Changes made through Sandbox pass
 * through remember(), which keeps the earlier value; setEnvironment() bypasses it, so a variable
 * changed only that way stays changed.
 */
#include "support/sandbox.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/environment.hpp"
#include "platform/temp_dir.hpp"

namespace velkar::test {
namespace fs = std::filesystem;

namespace {

void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
    // The C runtime can't hold an empty value (it removes the variable); the
    // system's copy keeps it set but empty.
    ::_putenv_s(name.c_str(), value.c_str());
    ::SetEnvironmentVariableA(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unsetEnv(const std::string& name) {
#ifdef _WIN32
    ::_putenv_s(name.c_str(), "");
    ::SetEnvironmentVariableA(name.c_str(), nullptr);
#else
    ::unsetenv(name.c_str());
#endif
}

fs::path makeTempFolder() {
#ifdef _WIN32
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto p = fs::temp_directory_path() / ("velkar-test-" + std::to_string(rd()));
        // create_directory returns false for a folder that already exists, so a name in use leads
        // to another try, up to 100.
        if (fs::create_directory(p)) return p;
    }
    throw std::runtime_error("no temporary folder");
#else
    std::string tmpl = (fs::temp_directory_path() / "velkar-test-XXXXXX").string();
    // mkdtemp replaces the six X in tmpl itself, so tmpl holds the real name afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
#endif
}

}  // namespace

void setEnvironment(const std::string& name, const std::string& value) { setEnv(name, value); }

std::string currentTempFolder() {
    return platform::tempDir([](const char* name) { return platform::getEnv(name); });
}

platform::AutostartPlace currentAutostartPlace() {
    return {.configHome = platform::getEnv("XDG_CONFIG_HOME"),
            .home = platform::getEnv("HOME"),
            .appData = platform::getEnv("APPDATA")};
}

void writeFile(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself; fs::exists on the path would follow it and call a
    // broken link missing.
    return fs::exists(fs::symlink_status(path, ec));
}

TempDir::TempDir() : root_(makeTempFolder()), text_(root_.string()) {}

TempDir::~TempDir() {
    // Errors land in ec, since a destructor must not throw. A folder gets its rights back while
    // the iterator stands on it, before the next increment opens it.
    std::error_code ec;
    // Make read-only folders a test left behind removable again.
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
}

fs::path TempDir::write(const fs::path& rel, std::string_view content) const {
    // rel must be relative: an absolute path would replace root_ in the join.
    auto p = root_ / rel;
    writeFile(p, content);
    return p;
}

fs::path TempDir::mkdir(const fs::path& rel) const {
    auto p = root_ / rel;
    fs::create_directories(p);
    return p;
}

Sandbox::Sandbox() {
    fs::create_directories(home());
    fs::create_directories(tmp());
}

Sandbox::~Sandbox() {
    for (const auto& [name, old] : saved_) {
        if (old)
            setEnv(name, *old);
        else
            unsetEnv(name);
    }
}

Environment Sandbox::environment() const {
    return {
        {"HOME", home().string()},
        {"VELKAR_CONFIG_DIR", configDir().string()},
        {"TMPDIR", tmp().string()},
        {"XDG_CONFIG_HOME", xdgConfig().string()},
    };
}

void Sandbox::isolate() {
    // environment() gives a value for each of its four names, so none is nullopt here, although
    // the type allows it.
    for (const auto& [name, value] : environment()) set(name, *value);
    // Windows takes its temporary folder from these (TMPDIR means nothing
    // there). Not for child processes: wine gives its programs the prefix's.
    set("TMP", tmp().string());
    set("TEMP", tmp().string());
}

void Sandbox::set(const std::string& name, const std::string& value) {
    remember(name);
    setEnv(name, value);
}

void Sandbox::setTempFolder(const std::string& path) {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) set(name, path);
}

void Sandbox::unset(const std::string& name) {
    remember(name);
    unsetEnv(name);
}

void Sandbox::remember(const std::string& name) {
    // Only the value before the first change counts. With HOME=/a, set to /b and then to /c,
    // saved_ keeps /a.
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    // nullopt means the variable was not set, which the destructor answers with unsetEnv; an empty
    // variable is kept as a value.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace velkar::test
