// An HTTP client for the sync server. Bodies are delivered exactly as
// received (no transparent decompression); every wait ends with the caller's
// Context. The engine holds two: one for metadata, one for files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

struct ResponseHead {
    long status = 0;
    std::string statusText;       // "404 Not Found"
    std::string contentEncoding;  // as sent, "" when absent
    // Validators and the range of a partial answer, as sent ("" when absent).
    std::string etag;
    std::string lastModified;
    std::string contentRange;
    std::string contentType;  // names the boundary of a multipart/byteranges answer
};

// Asks for the bytes from `from` to the end ("Range: bytes=N-"), only while
// the resource still has the validator ifRange ("If-Range"; an ETag or an
// HTTP date): a server whose copy changed answers 200 with all of it.
// With spans, asks for those byte spans instead (first and last byte of
// each, in order): "Range: bytes=a-b,c-d"; a server may answer several in
// one multipart/byteranges body.
struct RangeRequest {
    std::int64_t from = 0;
    std::string ifRange;
    std::vector<std::pair<std::int64_t, std::int64_t>> spans = {};
};

// The Range header's value, or "" for a request that must not be sent
// (negative or reversed bytes, or a validator with a line break).
std::string rangeHeaderValue(const RangeRequest& range);

// Receives one response. onHead runs once, before the first body byte (or at
// the end for an empty body); returning an error from either call aborts the
// transfer, and get() returns that error as a HandlerFailure.
class ResponseHandler {
public:
    virtual ~ResponseHandler() = default;
    virtual util::Status onHead(const ResponseHead& head) = 0;
    virtual util::Status onBody(const char* data, std::size_t n) = 0;
};

struct HttpFailure {
    enum Stage { BuildRequest, Transport, Handler } stage;
    util::Error err;
};

// A transfer that moves fewer than lowSpeedBytes per second for lowSpeedTime
// fails: a server that stalls or drips never holds a request for ever. The
// wait for the answer counts as part of the transfer.
struct TransferLimits {
    std::int64_t lowSpeedBytes = 1024;
    std::chrono::seconds lowSpeedTime{60};
};

// Redirects are followed (at most ten) only to the same scheme, host and
// port as the request's URL, or to https, never from https to http; any
// other is refused as a transport failure that names the target.
// A test may hand the engine a client of its own that overrides get().
class HttpClient {
public:
    explicit HttpClient(std::size_t bufferSize, TransferLimits limits = {});
    virtual ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // GET url with only the given Accept-Encoding header (and the range's
    // two, when given). Safe to call from many threads at once; connections
    // are kept and reused.
    virtual std::expected<void, HttpFailure> get(const util::Context& ctx, const std::string& url,
                                                 std::string_view acceptEncoding, ResponseHandler& handler,
                                                 const RangeRequest* range = nullptr);

    // Connections opened from now on get a receive buffer of this many
    // bytes (0: the system's own, which grows with the transfer). A small one
    // keeps a server from filling it at full speed while the body is read
    // slowly. Connections already open keep theirs. No effect on Windows.
    virtual void setReceiveBuffer(int bytes);

protected:
    // For a client that answers by itself (no connections of its own).
    HttpClient();

private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

// "404 Not Found" for a code without a reason phrase from the server.
std::string standardStatusText(long code);

}  // namespace velkar::sync
