#include "support/velkar_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velkar::test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velkar-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make read-only folders a test left behind removable again.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

std::optional<HttpAnswer> parseAnswer(const std::string& data) {
    auto end = data.find("\r\n\r\n");
    if (end == std::string::npos || data.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    HttpAnswer a;
    std::istringstream head(data.substr(0, end));
    std::string line;
    std::getline(head, line);
    a.status = std::atoi(line.substr(9, 3).c_str());
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (!a.headers.count(name)) a.headers[name] = value;
    }
    a.body = data.substr(end + 4);
    return a;
}

}  // namespace

std::optional<HttpAnswer> rawHttp(int port, const std::string& raw, std::chrono::milliseconds timeout) {
    int fd = connectLoopback(port);
    if (fd < 0) return std::nullopt;
    ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    std::string data;
    auto deadline = Clock::now() + timeout;
    char buf[65536];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parseAnswer(data);
}

std::optional<HttpAnswer> http(int port, const std::string& method, const std::string& target,
                               std::vector<std::pair<std::string, std::string>> headers, const std::string& body,
                               bool setHost) {
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    if (setHost) raw += "Host: localhost:" + std::to_string(port) + "\r\n";
    for (auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n" + body;
    auto a = rawHttp(port, raw);
    return a;
}

std::string velkarBinary() {
    if (const char* b = std::getenv("VELKAR_BIN"); b && *b) return b;
#ifdef VELKAR_BIN
    return VELKAR_BIN;
#else
    return "velkar";
#endif
}

VelkarProcess::VelkarProcess(std::vector<std::pair<std::string, std::optional<std::string>>> env, std::string binary,
                             std::vector<std::string> launcher) {
    port_ = freePort();
    configDir_ = sandbox_ / "config";
    home_ = sandbox_ / "home";
    logPath_ = sandbox_ / "stderr.log";
    fs::create_directories(home_);
    fs::create_directories(sandbox_ / "tmp");
    std::map<std::string, std::optional<std::string>> vars = {
        {"VELKAR_PORT", std::to_string(port_)},
        {"VELKAR_CONFIG_DIR", configDir_},
        {"HOME", home_},
        {"TMPDIR", sandbox_ / "tmp"},
        {"XDG_CONFIG_HOME", home_ + "/.config"},
        {"VELKAR_SYNC_URL", "http://127.0.0.1:9"},  // nothing listens: no traffic leaves loopback
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"APPDATA", std::nullopt},
        {"ALLOW_ORIGINS", std::nullopt},
        {"PORT", std::nullopt},
    };
    for (auto& [k, v] : env) vars[k] = v;
    if (binary.empty()) binary = velkarBinary();

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        std::string key = s.substr(0, s.find('='));
        if (!vars.count(key)) envStrings.push_back(s);
    }
    for (auto& [k, v] : vars)
        if (v) envStrings.push_back(k + "=" + *v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    launcher.push_back(binary);
    std::vector<char*> argv;
    for (auto& a : launcher) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::chdir(sandbox_.path().c_str());
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

VelkarProcess::~VelkarProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

int VelkarProcess::wait(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

bool VelkarProcess::waitReady(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (wait(std::chrono::milliseconds(0)) != -1) return false;
        int fd = connectLoopback(port_);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int VelkarProcess::stop(int sig, std::chrono::milliseconds timeout) {
    if (!reaped_) ::kill(pid_, sig);
    int st = wait(timeout);
    if (st == -1) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
        return -1;
    }
    return st;
}

std::string VelkarProcess::log() const { return readFile(logPath_); }

}  // namespace velkar::test
