// A small HTTP/1.1 file server on 127.0.0.1 inside the test process, for the
// downloader on every system (no nginx needed): GET answers a resource's
// bytes; one range ("bytes=N-", "N-M" or "-S") gets those bytes with 206, a
// list of them a multipart/byteranges body as nginx sends it, unless If-Range
// names another validator than the resource's ETag or Last-Modified. It can
// ignore ranges (200 with everything), refuse several in one request, and
// cut the next body short. Every
// answer closes its connection; one request is served at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velkar::test {

class FileServer {
public:
    struct Resource {
        std::string body;
        std::string etag;          // sent as it stands; "" for none
        std::string lastModified;  // sent as it stands; "" for none
    };
    // One answer, as the server gave it.
    struct Served {
        std::string target;
        int status = 0;
        std::string range;           // the request's Range ("" when none)
        std::string ifRange;         // the request's If-Range ("" when none)
        std::int64_t bodyBytes = 0;  // sent (a multipart body with its framing), cut bodies counted as cut
    };

    FileServer();
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>" followed by target.
    std::string url(std::string_view target) const;

    void put(const std::string& target, Resource r);
    // Answers every range with 200 and the whole body.
    void ignoreRanges(bool on);
    // How a request for several ranges is answered: 206 (a multipart body,
    // the default), 416, or 200 with the whole body; one range still gets 206.
    void answerSeveralRanges(int status);
    // The next answer with a body sends only its first `bytes` body bytes
    // (its Content-Length still promises all) and closes the connection.
    void cutNextBodyAfter(std::int64_t bytes);
    std::vector<Served> served() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velkar::test
