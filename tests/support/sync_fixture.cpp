/*
 * Builds the server side of a sync test: file trees with a JSON manifest and its compressed
 * copies, a real nginx, and a small threaded server that answers as a test's handler decides.
 * writeSeries() fills a document root; NginxServer serves it with its built-in site or one from
 * shippedSite() or edgeSite(), which adapt shipped configurations once the port is known.
 * FaultServer runs one accepting thread and one thread per connection, and stopping_ with cv_ ends
 * them. The nginx, gzip and brotli programs must be installed.
 */
#include "support/sync_fixture.hpp"

#include "support/velkar_process.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velkar::test {
namespace fs = std::filesystem;

std::vector<std::string> findFiles(const std::string& dir, std::string_view suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string p = it->path().string();
        if (p.ends_with(suffix)) out.push_back(p);
    }
    return out;
}

std::string gzipBytes(std::string_view data) {
    z_stream zs{};
    // 31 is zlib's largest window, 15, plus 16, which asks for a gzip header and trailer.
    deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // deflateBound covers the worst case, so the one deflate call with Z_FINISH below can write
    // everything without a loop.
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string brotliBytes(std::string_view data) {
    TempDir d;
    writeFile(d / "in", std::string(data));
    if (std::system(("brotli -f -o '" + (d / "out") + "' '" + (d / "in") + "'").c_str()) != 0)
        throw std::runtime_error("brotli failed");
    return readFile(d / "out");
}

std::string typedManifest(const std::vector<SeriesFile>& files) {
    std::string m = "[";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        if (i) m += ",";
        std::ostringstream mt;
        // 17 significant digits bring a double back unchanged; the default 6 would turn
        // 1700000000.5 into 1.7e+09.
        mt.precision(17);
        mt << f.mtime;
        // Paths in these fixtures carry no characters that need escaping.
        m += R"({"relative_path":")" + f.rel + R"(","size":)" + std::to_string(f.content.size()) + R"(,"mtime":)" +
             mt.str() + R"(,"hash":")" + sha256Hex(f.content) + R"("})";
    }
    return m + "]";
}

std::string writeSeries(const std::string& docroot, const std::string& name, const std::vector<SeriesFile>& files) {
    std::string manifest = typedManifest(files);
    std::string mpath = docroot + "/file_list/" + name + ".json";
    writeFile(mpath, manifest);
    std::string q = "'" + mpath + "'";
    // -k keeps the plain manifest beside the .gz and .br that nginx's static modules look for; -n
    // leaves name and time out of the gzip header.
    if (std::system(("gzip -k -f -n " + q + " && brotli -k -f " + q).c_str()) != 0)
        throw std::runtime_error("compressing the manifest failed");
    for (const auto& f : files) writeFile(docroot + "/download_file/" + name + "/" + f.rel, f.content);
    return manifest;
}

NginxServer::NginxServer(std::string docroot, std::function<std::string(int port)> siteFor) {
    const std::string d = dir_.path();
    for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directories(d + "/" + sub);
    // The port is free when asked for, but another test may bind it before
    // nginx does; then nginx ends, and the port answers for somebody else.
    // nginx writes its pid file only once it listens: a port that answers
    // while our nginx still runs and has written its pid is ours.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
        port_ = freePort();
        std::ostringstream conf;
        if (::geteuid() == 0) conf << "user root;\n";  // workers must read the test's private temp folders
        conf << "load_module /usr/lib/nginx/modules/ngx_http_brotli_static_module.so;\n"
             << "worker_processes 2;\ndaemon off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n  access_log off;\n  default_type application/octet-stream;\n  sendfile on;\n"
             << "  keepalive_requests 1000000;\n"
             << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
             << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
             << "  scgi_temp_path " << d << "/scgi;\n";
        // The text from siteFor lands inside the open http block, so it must not close that block
        // itself; the final brace is added here.
        if (siteFor)
            conf << siteFor(port_) << "\n}\n";
        else
            conf << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << docroot << ";\n"
                 << "    location /file_list/ { gzip_static on; brotli_static on; }\n  }\n}\n";
        writeFile(d + "/nginx.conf", conf.str());
        // A pid file left by the attempt before must not be there when this one is checked.
        fs::remove(d + "/nginx.pid");
        std::string conf_path = d + "/nginx.conf", errlog = d + "/error.log";
        std::vector<std::string> args = {"nginx", "-p", d, "-e", errlog, "-c", conf_path};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) return;
        const std::string ours = std::to_string(pid);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool ended = false, listening = false;
        while (!ended && !listening && std::chrono::steady_clock::now() < deadline) {
            // This also collects an nginx that has ended. Its number may then go to another
            // process, so ended keeps the code below from signalling it.
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                ended = true;
                break;
            }
            std::error_code ec;
            listening = fs::exists(d + "/nginx.pid", ec) &&
                        std::string(velkar::util::trimSpace(readFile(d + "/nginx.pid"))) == ours &&
                        waitForPort(port_, std::chrono::milliseconds(100));
            if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // An nginx that runs but isn't ready in 10 s is ended and collected before the next
        // attempt takes a new port. After five failures the constructor returns without a server
        // and without throwing.
        if (listening) {
            pid_ = pid;
        } else if (!ended) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

NginxServer::~NginxServer() {
    // SIGQUIT lets nginx finish running requests, and the wait ensures it is gone before dir_ is
    // destroyed.
    if (pid_ > 0) {
        ::kill(pid_, SIGQUIT);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string NginxServer::errorLog() const { return readFile(dir_.path() + "/error.log"); }

void FaultServer::Conn::write(std::string_view bytes) const {
    // send may take only part of the bytes, so the rest goes round again. Once the client is gone,
    // the remainder is dropped, and MSG_NOSIGNAL prevents a SIGPIPE.
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Keeps the connection open and silent until the server object is destroyed; waiting frees mu_, so
// the accepting thread can go on adding connections.
void FaultServer::Conn::hang() const {
    std::unique_lock lk(server->mu_);
    server->cv_.wait(lk, [&] { return server->stopping_.load(); });
}

std::string FaultServer::response(int status, std::string_view reason, std::string_view body,
                                  std::vector<std::string> headers) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    r += body;
    return r;
}

FaultServer::FaultServer(Handler h) : handler_(std::move(h)) {
    // The socket listens before the constructor returns, so a client can connect at once and waits
    // in the backlog until the thread accepts it.
    listenFd_ = bindLoopback(port_);
    ::listen(listenFd_, 64);
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            pollfd p{listenFd_, POLLIN, 0};
            // The 50 ms limit is how often stopping_ is looked at; a blocking accept would hold up
            // the destructor's join.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lk(mu_);
            conns_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

FaultServer::~FaultServer() {
    {
        // Setting the flag under mu_ keeps hang() from testing it just before and then sleeping
        // through the notification.
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    // The accepting thread goes first: once it has ended, conns_ can't grow while the loop joins
    // it. A handler must return for its join to finish.
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(listenFd_);
}

void FaultServer::serve(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (stopping_) break;
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
    }
    // A client that leaves before its head is complete, such as a waitForPort() probe, is neither
    // counted nor handed to the handler.
    if (req.find("\r\n\r\n") != std::string::npos) {
        requests_++;
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // 4, "/a".
        auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
        handler_(req.substr(sp1 + 1, sp2 - sp1 - 1), req, Conn{fd, this});
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

namespace {

// A shipped server block with its placeholders replaced.
struct ShippedConf {
    explicit ShippedConf(const std::string& name) : name(name), text(readFile(sourceDir() + "/tools/nginx/" + name)) {}
    // Changes the first match only and throws when there is none, so a shipped file whose wording
    // changed fails the test. An unreadable file fails too, as its text is empty.
    void replace(const std::string& from, const std::string& to) {
        auto at = text.find(from);
        if (at == std::string::npos) throw std::runtime_error(name + " lacks " + from);
        text.replace(at, from.size(), to);
    }
    std::string name, text;
};

}  // namespace

std::function<std::string(int)> edgeSite(const std::string& originURL, const std::string& cacheDir) {
    return [originURL, cacheDir](int port) {
        ShippedConf conf("velkar-edge.conf");
        // Skips the scheme: in an http URL the slashes are at index 5, so host and port start at
        // 7.
        const std::string host = originURL.substr(originURL.find("//") + 2);
        conf.replace("/var/cache/nginx/velkar", cacheDir);
        conf.replace("listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";");
        conf.replace("listen [::]:80;", "");
        conf.replace("proxy_pass http://origin.example.org;", "proxy_pass " + originURL + ";");
        conf.replace("proxy_set_header Host origin.example.org;", "proxy_set_header Host " + host + ";");
        return conf.text;
    };
}

std::function<std::string(int)> shippedSite(const std::string& docroot) {
    return [docroot](int port) {
        ShippedConf conf("velkar-sync.conf");
        conf.replace("listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";");
        // The IPv6 listener would still claim port 80, so its line goes.
        conf.replace("listen [::]:80;", "");
        conf.replace("root /srv/velkar-sync;", "root " + docroot + ";");
        return conf.text;
    };
}

}  // namespace velkar::test
