/*
 * A blocking HTTP server on one background thread, with answers computed from state that the test
 * changes while it runs. The constructor opens a loopback port and starts the thread. For each
 * connection, that thread reads one request, has answer() choose status, head and body under the
 * mutex, then writes the result after the mutex is released. The public setters and served() take
 * the same mutex, so a change applies to the next answer computed, not to one being sent. The
 * destructor must wake and join the thread before the state goes away.
 */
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

// The mutex guards resources, both range settings, cut and served. The port is written before the
// thread starts and then stays fixed, so it is read without the lock; stopping is read outside the
// lock too, hence atomic.
struct FileServer::State {
    // Declared before the acceptor, which is built on it and must be destroyed first. It is not
    // run, as all socket calls here are synchronous.
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mu;
    std::map<std::string, Resource> resources;
    bool ignoreRanges = false;
    int severalRanges = 206;
    std::optional<std::int64_t> cut;
    std::vector<Served> served;
    std::thread thread;

    void run() {
        while (true) {
            tcp::socket s(ioc);
            boost::system::error_code ec;
            acceptor.accept(s, ec);
            // Checked right after accept and before the error code: the connection that woke the
            // thread may be the destructor's own, with no request to read.
            if (stopping) return;
            if (!ec) serve(s);
        }
    }

    struct Answer {
        Served served;
        std::string head;
        std::string body;  // a copy: put() may replace the resource meanwhile
    };

    // The satisfiable spans of a Range value ("bytes=N-M", "N-" or "-S",
    // separated by commas), each clipped to the body; none for a value that
    // is absent or not understood (the whole body goes out). False when it
    // is understood and no span lies within the body.
    static bool rangesOf(std::string_view spec, std::int64_t size,
                         std::vector<std::pair<std::int64_t, std::int64_t>>& spans) {
        spans.clear();
        // One item that can't be parsed discards the spans gathered before it as well, so the
        // caller sees the same result as for no Range at all.
        auto whole = [&] {
            spans.clear();
            return true;
        };
        if (!spec.starts_with("bytes=")) return true;
        spec.remove_prefix(6);
        auto number = [](std::string_view t, std::int64_t& v) {
            while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
            while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
            // The parse must use up the whole text: "12x" is refused, and so is a number too large
            // for 64 bits.
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
            return !t.empty() && ec == std::errc() && p == t.data() + t.size();
        };
        while (true) {
            const auto comma = spec.find(',');
            const std::string_view one = spec.substr(0, comma);
            const auto dash = one.find('-');
            std::int64_t first = 0, last = size - 1;
            if (dash == std::string_view::npos) return whole();
            const std::string_view head = one.substr(0, dash), tail = one.substr(dash + 1);
            if (head.find_first_not_of(' ') == std::string_view::npos) {
                std::int64_t suffix = 0;
                if (!number(tail, suffix) || suffix == 0) return whole();
                // A suffix longer than the body starts at 0: "-500" of 10 bytes is the whole body.
                first = std::max<std::int64_t>(0, size - suffix);
            } else if (!number(head, first) ||
                       (tail.find_first_not_of(' ') != std::string_view::npos && !number(tail, last)) || last < first) {
                return whole();
            }
            // Turns the inclusive end into one past the last byte. With a size of 10,
            // "bytes=2-4,-3" gives {2, 5} and {7, 10}; "bytes=8-20" is clipped to {8, 10}. A span
            // starting past the end is dropped without spoiling the others.
            if (first < size) spans.emplace_back(first, std::min(last + 1, size));
            if (comma == std::string_view::npos) break;
            // A trailing comma leaves an empty item, which has no dash and so leads to the whole
            // body.
            spec.remove_prefix(comma + 1);
        }
        if (spans.empty()) return false;
        // A single span of all of it is the whole body.
        if (spans.size() == 1 && spans[0].first == 0 && spans[0].second == size) return whole();
        return true;
    }

    // The answer to one request, from the state as it is now.
    Answer answer(const std::string& target, const std::map<std::string, std::string>& headers) {
        // Held until the return, so settings, resource and the served entry belong to one
        // consistent moment. The network writes come later, without it.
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
        const bool validatorHolds =
            a.served.ifRange.empty() || a.served.ifRange == r.etag || a.served.ifRange == r.lastModified;
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;  // first and one past the last byte
        bool satisfiable = true;
        // When this is skipped, or If-Range names another validator, spans stays empty and
        // satisfiable true, which leads to a 200 with everything.
        if (!ignoreRanges && validatorHolds) satisfiable = rangesOf(a.served.range, size, spans);
        // The count is of spans that survived rangesOf, not of those asked for: with 10 bytes,
        // "bytes=0-1,50-60" counts as a single range and gets a plain 206.
        if (spans.size() > 1 && severalRanges == 200) spans.clear();
        if (!satisfiable || (spans.size() > 1 && severalRanges == 416)) {
            a.served.status = 416;
            a.head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            served.push_back(a.served);
            return a;
        }
        std::string validators = "Accept-Ranges: bytes\r\n";
        if (!r.etag.empty()) validators += "ETag: " + r.etag + "\r\n";
        if (!r.lastModified.empty()) validators += "Last-Modified: " + r.lastModified + "\r\n";
        // Takes the half-open form and writes the inclusive one: 2 and 5 of 10 bytes become "bytes
        // 2-4/10".
        auto contentRange = [&](std::int64_t from, std::int64_t to) {
            return "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                   std::to_string(size) + "\r\n";
        };
        std::string full;
        if (spans.size() > 1) {
            // As nginx sends a list: each part with its own type and range,
            // then the closing delimiter.
            const std::string boundary = "00000000000000000042";
            for (const auto& [from, to] : spans) {
                full += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n" +
                        contentRange(from, to) + "\r\n";
                full.append(r.body, static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
            }
            full += "\r\n--" + boundary + "--\r\n";
            a.served.status = 206;
            a.head =
                "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=" + boundary + "\r\n";
        } else {
            const std::int64_t from = spans.empty() ? 0 : spans[0].first;
            const std::int64_t to = spans.empty() ? size : spans[0].second;
            full = r.body.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
            const bool partial = !spans.empty();
            a.served.status = partial ? 206 : 200;
            a.head = partial ? "HTTP/1.1 206 Partial Content\r\n" + contentRange(from, to) : "HTTP/1.1 200 OK\r\n";
        }
        // Taken before the cut below, so a shortened body still promises its full length and the
        // client can notice the loss. For several ranges it includes the multipart framing.
        a.head += "Content-Length: " + std::to_string(full.size()) + "\r\n" + validators;
        a.head += "Connection: close\r\n\r\n";
        std::size_t n = full.size();
        // Works once, then disarms. Empty bodies, 404 and 416 leave it armed for a later answer; a
        // limit beyond the body's length changes nothing but is used up.
        if (cut && n > 0) {
            n = static_cast<std::size_t>(std::min<std::int64_t>(*cut, static_cast<std::int64_t>(n)));
            cut.reset();
        }
        full.resize(n);
        a.body = std::move(full);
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
            // If no first space was found, npos + 1 wraps to 0 and this search finds none either,
            // so the check below covers both.
            const auto sp2 = line.find(' ', sp1 + 1);
            if (sp1 == std::string::npos || sp2 == std::string::npos) return;
            method = line.substr(0, sp1);
            // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives "/a". A query string
            // stays part of the target.
            target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        }
        std::map<std::string, std::string> headers;
        // getline removes the line feed but leaves the carriage return, so the blank line ending
        // the headers reads as "\r".
        while (std::getline(lines, line) && line != "\r") {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            // Header names are case-insensitive in HTTP, and answer() looks them up in lower case.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // A repeated header keeps its last value.
            headers[name] = value;
        }
        const Answer a = answer(target, headers);
        asio::write(s, asio::buffer(a.head), ec);
        // HEAD gets the same head as GET, Content-Length included, but no body.
        if (!ec && method != "HEAD") asio::write(s, asio::buffer(a.body), ec);
        s.shutdown(tcp::socket::shutdown_send, ec);
        s.close(ec);
    }
};

FileServer::FileServer() : state_(std::make_unique<State>()) {
    auto& st = *state_;
    // Port 0 lets the system pick a free one, so servers in parallel tests don't collide; the
    // number is known only after bind.
    const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    st.acceptor.open(at.protocol());
    st.acceptor.bind(at);
    st.acceptor.listen();
    st.port = st.acceptor.local_endpoint().port();
    // Started last, once the acceptor listens and the port is set. Clients may connect as soon as
    // the constructor returns, since the system queues them until accept. The reference stays
    // valid because the state lives on the heap until after the join.
    st.thread = std::thread([&st] { st.run(); });
}

FileServer::~FileServer() {
    auto& st = *state_;
    // Must come before the connection below; otherwise the thread could accept it, see no stop and
    // wait for a request.
    st.stopping = true;
    // A connection of our own wakes the accept that the thread waits in.
    {
        boost::system::error_code ec;
        tcp::socket wake(st.ioc);
        wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(st.port)), ec);
    }
    // Waits for an exchange still in progress, as the thread uses the state to its end.
    st.thread.join();
}

int FileServer::port() const { return state_->port; }

// The target follows the port directly, so it needs its own leading slash.
std::string FileServer::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(target);
}

// Requests find the resource by exact match with this target, query included. Putting the same
// target again replaces it.
void FileServer::put(const std::string& target, Resource r) {
    std::lock_guard lk(state_->mu);
    state_->resources[target] = std::move(r);
}

void FileServer::ignoreRanges(bool on) {
    std::lock_guard lk(state_->mu);
    state_->ignoreRanges = on;
}

// Values other than 200 and 416 act as 206.
void FileServer::answerSeveralRanges(int status) {
    std::lock_guard lk(state_->mu);
    state_->severalRanges = status;
}

void FileServer::cutNextBodyAfter(std::int64_t bytes) {
    std::lock_guard lk(state_->mu);
    state_->cut = bytes;
}

// Returns a copy in the order answered, so the caller can inspect it while the thread goes on
// adding entries.
std::vector<FileServer::Served> FileServer::served() const {
    std::lock_guard lk(state_->mu);
    return state_->served;
}

}  // namespace velkar::test
