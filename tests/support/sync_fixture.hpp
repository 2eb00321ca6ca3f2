// Test support for the sync engine: temporary folders, a generated sync
// server tree served by a real nginx, and a small fault server that answers
// what nginx won't on demand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "support/sandbox.hpp"
#include "support/test_bytes.hpp"

namespace velkar::test {

// Every path below dir whose name ends with suffix.
std::vector<std::string> findFiles(const std::string& dir, std::string_view suffix);
std::string gzipBytes(std::string_view data);
std::string brotliBytes(std::string_view data);  // through the brotli command

struct SeriesFile {
    std::string rel;  // '/'-separated
    std::string content;
    double mtime = 1700000000;
};

// Writes a series below docroot: file_list/<name>.json (+ .gz and .br twins)
// and download_file/<name>/<rel>. Returns the manifest text (typed shape).
std::string writeSeries(const std::string& docroot, const std::string& name, const std::vector<SeriesFile>& files);
// A manifest body in the typed shape.
std::string typedManifest(const std::vector<SeriesFile>& files);

// nginx on a free loopback port serving docroot, pre-compressed manifests with
// their Content-Encoding. siteFor, when given, writes the server block for
// the port instead of the built-in one.
class NginxServer {
public:
    explicit NginxServer(std::string docroot, std::function<std::string(int port)> siteFor = {});
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;
    bool ok() const { return pid_ > 0; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string errorLog() const;

private:
    TempDir dir_;
    int port_ = 0;
    int pid_ = -1;
};

// A loopback server that hands each request's path to a handler that writes
// raw bytes to the socket (status line, headers, body, or nothing at all).
class FaultServer {
public:
    struct Conn {
        int fd;
        const FaultServer* server;
        void write(std::string_view bytes) const;
        // Blocks until the server stops (a server that never answers).
        void hang() const;
    };
    using Handler = std::function<void(const std::string& path, const std::string& request, const Conn&)>;

    explicit FaultServer(Handler h);
    ~FaultServer();
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }

    // A complete answer with Content-Length and Connection: close.
    static std::string response(int status, std::string_view reason, std::string_view body,
                                std::vector<std::string> headers = {});

private:
    void serve(int fd);
    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::thread> conns_;
    std::thread acceptor_;
};

// The shipped server block (tools/nginx/velkar-sync.conf), pointed at docroot
// on a loopback port: a siteFor for NginxServer.
std::function<std::string(int port)> shippedSite(const std::string& docroot);
// The shipped caching edge (tools/nginx/velkar-edge.conf) in front of the
// origin at originURL, its cache in cacheDir: a siteFor for NginxServer.
std::function<std::string(int port)> edgeSite(const std::string& originURL, const std::string& cacheDir);

}  // namespace velkar::test
