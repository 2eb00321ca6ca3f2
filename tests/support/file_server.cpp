#include "support/file_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <algorithm>
#include <charconv>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace velkar::test {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct FileServer::State {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mu;
    std::map<std::string, Resource> resources;
    bool ignoreRanges = false;
    std::optional<std::int64_t> cut;
    std::vector<Served> served;
    std::thread thread;

    void run() {
        while (true) {
            tcp::socket s(ioc);
            boost::system::error_code ec;
            acceptor.accept(s, ec);
            if (stopping) return;
            if (!ec) serve(s);
        }
    }

    struct Answer {
        Served served;
        std::string head;
        std::string body;  // a copy: put() may replace the resource meanwhile
    };

    // The answer to one request, from the state as it is now.
    Answer answer(const std::string& target, const std::map<std::string, std::string>& headers) {
        std::lock_guard lk(mu);
        Answer a;
        a.served.target = target;
        auto get = [&](const char* name) {
            auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        };
        a.served.range = get("range");
        a.served.ifRange = get("if-range");
        auto it = resources.find(target);
        if (it == resources.end()) {
            a.served.status = 404;
            a.head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            served.push_back(a.served);
            return a;
        }
        const Resource& r = it->second;
        const auto size = static_cast<std::int64_t>(r.body.size());
        std::int64_t from = 0;
        std::int64_t to = size;  // one past the last byte sent
        const bool validatorHolds =
            a.served.ifRange.empty() || a.served.ifRange == r.etag || a.served.ifRange == r.lastModified;
        // One range, "N-" or "N-M"; a list of ranges gets the whole body.
        const std::string_view spec = std::string_view(a.served.range);
        if (!ignoreRanges && validatorHolds && spec.starts_with("bytes=") && spec.find(',') == std::string_view::npos) {
            const std::string_view range = spec.substr(6);
            const auto dash = range.find('-');
            std::int64_t first = 0, last = size - 1;
            auto number = [](std::string_view t, std::int64_t& v) {
                auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
                return !t.empty() && ec == std::errc() && p == t.data() + t.size();
            };
            const bool valid = dash != std::string_view::npos && number(range.substr(0, dash), first) &&
                               (dash + 1 == range.size() || number(range.substr(dash + 1), last)) && first <= last;
            if (valid) {
                if (first >= size) {
                    a.served.status = 416;
                    a.head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    served.push_back(a.served);
                    return a;
                }
                from = first;
                to = std::min(last + 1, size);
            }
        }
        const bool partial = from > 0 || to < size;
        a.served.status = partial ? 206 : 200;
        a.head = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        if (partial)
            a.head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                      std::to_string(size) + "\r\n";
        a.head += "Content-Length: " + std::to_string(to - from) + "\r\nAccept-Ranges: bytes\r\n";
        if (!r.etag.empty()) a.head += "ETag: " + r.etag + "\r\n";
        if (!r.lastModified.empty()) a.head += "Last-Modified: " + r.lastModified + "\r\n";
        a.head += "Connection: close\r\n\r\n";
        std::size_t n = static_cast<std::size_t>(to - from);
        if (cut && n > 0) {
            n = static_cast<std::size_t>(std::min<std::int64_t>(*cut, static_cast<std::int64_t>(n)));
            cut.reset();
        }
        a.body = r.body.substr(static_cast<std::size_t>(from), n);
        a.served.bodyBytes = static_cast<std::int64_t>(a.body.size());
        // Noted before the answer goes out: a client may be done with it
        // (and its test look at what was served) before this thread is.
        served.push_back(a.served);
        return a;
    }

    void serve(tcp::socket& s) {
        boost::system::error_code ec;
        asio::streambuf in;
        asio::read_until(s, in, "\r\n\r\n", ec);
        if (ec) return;
        std::istream lines(&in);
        std::string line, method, target;
        std::getline(lines, line);
        {
            const auto sp1 = line.find(' ');
            const auto sp2 = line.find(' ', sp1 + 1);
            if (sp1 == std::string::npos || sp2 == std::string::npos) return;
            method = line.substr(0, sp1);
            target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        }
        std::map<std::string, std::string> headers;
        while (std::getline(lines, line) && line != "\r") {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            headers[name] = value;
        }
        const Answer a = answer(target, headers);
        asio::write(s, asio::buffer(a.head), ec);
        if (!ec && method != "HEAD") asio::write(s, asio::buffer(a.body), ec);
        s.shutdown(tcp::socket::shutdown_send, ec);
        s.close(ec);
    }
};

FileServer::FileServer() : state_(std::make_unique<State>()) {
    auto& st = *state_;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    st.acceptor.open(at.protocol());
    st.acceptor.bind(at);
    st.acceptor.listen();
    st.port = st.acceptor.local_endpoint().port();
    st.thread = std::thread([&st] { st.run(); });
}

FileServer::~FileServer() {
    auto& st = *state_;
    st.stopping = true;
    // A connection of our own wakes the accept that the thread waits in.
    {
        boost::system::error_code ec;
        tcp::socket wake(st.ioc);
        wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(st.port)), ec);
    }
    st.thread.join();
}

int FileServer::port() const { return state_->port; }

std::string FileServer::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(target);
}

void FileServer::put(const std::string& target, Resource r) {
    std::lock_guard lk(state_->mu);
    state_->resources[target] = std::move(r);
}

void FileServer::ignoreRanges(bool on) {
    std::lock_guard lk(state_->mu);
    state_->ignoreRanges = on;
}

void FileServer::cutNextBodyAfter(std::int64_t bytes) {
    std::lock_guard lk(state_->mu);
    state_->cut = bytes;
}

std::vector<FileServer::Served> FileServer::served() const {
    std::lock_guard lk(state_->mu);
    return state_->served;
}

}  // namespace velkar::test
