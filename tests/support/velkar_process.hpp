// Test support: start the real executable in a sandbox (own config folder,
// HOME, TMPDIR, free loopback port), talk raw HTTP to it, stop it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkar::test {

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

int freePort();
// A connected TCP socket to 127.0.0.1:port, or -1.
int connectLoopback(int port);
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) != 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Sends `raw` as is and reads until the server closes (or timeout).
std::optional<HttpAnswer> rawHttp(int port, const std::string& raw, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One request with Connection: close. Host defaults to localhost:<port>.
std::optional<HttpAnswer> http(int port, const std::string& method, const std::string& target,
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               const std::string& body = {}, bool setHost = true);

class VelkarProcess {
public:
    // env: extra variables (value nullopt unsets). The sandbox sets
    // VELKAR_PORT, VELKAR_CONFIG_DIR, HOME, TMPDIR, XDG_CONFIG_HOME.
    // launcher: a program and arguments that run the binary (wine).
    explicit VelkarProcess(std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                           std::string binary = {}, std::vector<std::string> launcher = {});
    ~VelkarProcess();
    VelkarProcess(const VelkarProcess&) = delete;
    VelkarProcess& operator=(const VelkarProcess&) = delete;

    // Waits until the port answers; false if the process ended first.
    bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends sig and waits; the exit status, or -1 on timeout (then killed).
    int stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the process to end by itself; exit status or -1 on timeout.
    int wait(std::chrono::milliseconds timeout);

    int port() const { return port_; }
    int pid() const { return pid_; }
    std::string log() const;  // its standard error so far
    const std::string& configDir() const { return configDir_; }
    const std::string& home() const { return home_; }
    const TempDir& sandbox() const { return sandbox_; }

private:
    TempDir sandbox_;
    std::string configDir_, home_, logPath_;
    int port_ = 0;
    int pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

std::string velkarBinary();

}  // namespace velkar::test
