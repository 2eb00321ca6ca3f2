// A temporary folder plus environment changes that are undone when the test
// ends, so each test sees its own HOME, config folder and temp folder.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace velkar::testing {

class EnvSandbox {
public:
    EnvSandbox() {
#ifdef _WIN32
        std::random_device rd;
        for (int i = 0; root_.empty() && i < 100; ++i) {
            auto p = std::filesystem::temp_directory_path() / ("velkar-test-" + std::to_string(rd()));
            if (std::filesystem::create_directory(p)) root_ = p;
        }
        if (root_.empty()) std::abort();
#else
        std::string tmpl = (std::filesystem::temp_directory_path() / "velkar-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root_ = tmpl;
#endif
    }
    ~EnvSandbox() {
        for (auto& [name, old] : saved_) {
            if (old) setEnv(name, *old);
            else unsetEnv(name);
        }
        std::error_code ec;
        // Undo read-only test folders so they can be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(root_, ec);
    }
    EnvSandbox(const EnvSandbox&) = delete;
    EnvSandbox& operator=(const EnvSandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }

    void set(const std::string& name, const std::string& v) {
        remember(name);
        setEnv(name, v);
    }
    void unset(const std::string& name) {
        remember(name);
        unsetEnv(name);
    }

    // The C runtime's and (on Windows) the system's copy of the environment alike.
    static void setEnv(const std::string& name, const std::string& v) {
#ifdef _WIN32
        // The C runtime can't hold an empty value (it removes the
        // variable); the system's copy keeps it set but empty.
        ::_putenv_s(name.c_str(), v.c_str());
        ::SetEnvironmentVariableA(name.c_str(), v.c_str());
#else
        ::setenv(name.c_str(), v.c_str(), 1);
#endif
    }
    static void unsetEnv(const std::string& name) {
#ifdef _WIN32
        ::_putenv_s(name.c_str(), "");
        ::SetEnvironmentVariableA(name.c_str(), nullptr);
#else
        ::unsetenv(name.c_str());
#endif
    }

    // Creates the parent folders too.
    std::filesystem::path write(const std::filesystem::path& rel, const std::string& content) {
        auto p = root_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::filesystem::path mkdir(const std::filesystem::path& rel) {
        auto p = root_ / rel;
        std::filesystem::create_directories(p);
        return p;
    }

    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    void remember(const std::string& name) {
        if (saved_.contains(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velkar::testing
