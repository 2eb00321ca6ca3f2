// A temporary folder plus environment changes that are undone when the test
// ends, so each test sees its own HOME, config folder and temp folder.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace velkar::testing {

class EnvSandbox {
public:
    EnvSandbox() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velkar-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root_ = tmpl;
    }
    ~EnvSandbox() {
        for (auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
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
        ::setenv(name.c_str(), v.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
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
