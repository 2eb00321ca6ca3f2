// The sync server client on WinHTTP: the system's proxy settings and
// certificate store, connections pooled per session, bodies delivered raw
// (no decompression option is set), redirects followed here (WinHTTP's own
// following is off) so that each one is checked first.
#include "sync/http_client.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/windows/win_text.hpp"
#include "sync/detail/redirect.hpp"

namespace velkar::sync {
namespace win = platform::win;
namespace {

constexpr int kConnectTimeoutMs = 30000;
constexpr int kSendTimeoutMs = 30000;

// What the common WinHTTP errors mean, where the system's winhttp.dll holds
// no text for them (wine's, some trimmed Windows images).
const char* knownWinhttpError(DWORD code) {
    // A null result lets winhttpErrorText fall back to the bare number.
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT: return "the request timed out";
        case ERROR_WINHTTP_INTERNAL_ERROR: return "an internal error occurred";
        case ERROR_WINHTTP_INVALID_URL: return "the address is not a valid URL";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the address is neither http nor https";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server's name could not be resolved";
        case ERROR_WINHTTP_OPERATION_CANCELLED: return "the request was cancelled";
        case ERROR_WINHTTP_CANNOT_CONNECT: return "the connection to the server could not be made";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection to the server was reset or ended";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "the server's certificate has expired or is not yet valid";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "the server's certificate is for another name";
        case ERROR_WINHTTP_SECURE_INVALID_CA: return "the server's certificate comes from an authority that is not trusted";
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "the server's certificate could not be checked for revocation";
        case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "the server's certificate has been revoked";
        case ERROR_WINHTTP_SECURE_INVALID_CERT: return "the server's certificate is not valid";
        case ERROR_WINHTTP_SECURE_FAILURE: return "the secure connection failed (a certificate or TLS error)";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer could not be read";
        case ERROR_WINHTTP_REDIRECT_FAILED: return "the server's redirect could not be followed";
        case ERROR_WINHTTP_AUTODETECTION_FAILED: return "the proxy could not be found automatically";
        default: return nullptr;
    }
}

// "WinHTTP error 12029: <what it means>": the number for whoever helps,
// the words for the player.
std::string winhttpErrorText(DWORD code) {
    // The WinHTTP codes start at 12000 and have their texts in winhttp.dll, not in the system's
    // message table. Codes outside the range, such as ERROR_NOT_ENOUGH_MEMORY, go to
    // win::errorText instead.
    if (code >= WINHTTP_ERROR_BASE && code < WINHTTP_ERROR_BASE + 1000) {
        wchar_t* buf = nullptr;
        DWORD n =
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
        std::wstring w = n && buf ? std::wstring(buf, n) : std::wstring();
        if (buf) LocalFree(buf);
        while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
        const std::string number = "WinHTTP error " + std::to_string(code);
        if (!w.empty()) return number + ": " + win::narrow(w);
        if (const char* known = knownWinhttpError(code)) return number + ": " + known;
        return number;
    }
    return win::errorText(code);
}

struct Internet {
    HINTERNET h = nullptr;
    Internet() = default;
    explicit Internet(HINTERNET x) : h(x) {}
    ~Internet() {
        if (h) WinHttpCloseHandle(h);
    }
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
};

// The request handle, closed once: by a cancellation (which ends a blocked
// call on another thread) or at the end of the transfer.
struct RequestHandle {
    // Guards h, because a cancellation may close the handle on another thread while the transfer
    // sets its time-outs. Code that uses h under this lock must check it for null first.
    std::mutex mu;
    HINTERNET h = nullptr;
    void close() {
        std::lock_guard lk(mu);
        if (h) WinHttpCloseHandle(std::exchange(h, nullptr));
    }
    ~RequestHandle() { close(); }
};

// The parts of an absolute http(s) URL that a request needs.
struct Target {
    std::wstring host, path;
    INTERNET_PORT port = 0;
    bool secure = false;
};

std::expected<Target, util::Error> crack(const std::string& url) {
    auto colon = url.find(':');
    std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    // A slash, question mark or hash before the colon means that no scheme precedes it, as in
    // "/a:b"; such an address is left to WinHttpCrackUrl to judge.
    if (colon != std::string::npos && scheme != "http" && scheme != "https" &&
        scheme.find_first_of("/?#") == std::string::npos)
        return std::unexpected(util::Error("unsupported protocol scheme \"" + scheme + "\""));
    const std::wstring w = win::widen(url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    // A length of -1 with a null pointer asks WinHttpCrackUrl to point into w instead of copying.
    // The parts aren't null-terminated, so they are taken by length below, while w still lives.
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &uc))
        return std::unexpected(util::Error("parse \"" + url + "\": " + winhttpErrorText(GetLastError())));
    if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)
        return std::unexpected(util::Error("unsupported protocol scheme \"" + scheme + "\""));
    if (uc.dwHostNameLength == 0) return std::unexpected(util::Error("http: no Host in request URL"));
    Target t;
    t.host.assign(uc.lpszHostName, uc.dwHostNameLength);
    t.path.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
    if (uc.lpszExtraInfo) t.path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    if (t.path.empty() || t.path.front() != L'/') t.path.insert(t.path.begin(), L'/');
    t.port = uc.nPort;
    t.secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
    return t;
}

// Host names don't depend on case, so the host is lower-cased to give "HOST" and "host" the same
// endpoint in the redirect check.
detail::Endpoint endpointOf(const Target& t) {
    std::string host = win::narrow(t.host);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return {t.secure ? "https" : "http", host, t.port};
}

// Reads one response header as text, empty when the header is absent or can't be read. It takes
// two calls: the first has no buffer and only learns the size. For the value "abc" that is 8 bytes
// with the terminator; the second call then sets bytes to 6, without it, and the resize leaves 3
// characters.
std::wstring queryText(HINTERNET req, DWORD what) {
    DWORD bytes = 0;
    WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return {};
    std::wstring out(bytes / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &bytes, WINHTTP_NO_HEADER_INDEX))
        return {};
    out.resize(bytes / sizeof(wchar_t));
    return out;
}

// The Content-Length of an answer that has a body, when it has one.
std::optional<std::uint64_t> contentLength(HINTERNET req, long status) {
    if (status < 200 || status == 204 || status == 304) return std::nullopt;
    const std::string text = win::narrow(queryText(req, WINHTTP_QUERY_CONTENT_LENGTH));
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be a number that fits: "12x" or an overflowing value counts as no
    // promise, and get then takes the end of the stream as the end of the body.
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return n;
}

int receiveLimitMs(const TransferLimits& l) {
    // Seconds to milliseconds, so 30 becomes 30000. The lower bound keeps a zero from reaching
    // WinHttpSetTimeouts, which reads 0 as no time-out, and the upper one keeps the value within
    // an int.
    return static_cast<int>(std::clamp<long long>(l.lowSpeedTime.count() * 1000, 1, 0x7fffffff));
}

}  // namespace

// What the transfers of one client share: the session with its pooled connections, and settings
// that get only reads. The session closes with the pool, so transfers must have ended before the
// client is destroyed.
struct HttpClient::Pool {
    std::size_t bufferSize = 64 * 1024;
    TransferLimits limits;
    HINTERNET session = nullptr;
    ~Pool() {
        if (session) WinHttpCloseHandle(session);
    }
};

HttpClient::HttpClient(std::size_t bufferSize, TransferLimits limits) : pool_(std::make_unique<Pool>()) {
    pool_->bufferSize = bufferSize;
    pool_->limits = limits;
    // No agent name: the requests carry no header of our own besides
    // Accept-Encoding. The automatic proxy (system settings, WPAD) needs
    // Windows 8.1; older systems take the configured proxy.
    HINTERNET s =
        WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!s)
        s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    // A receive that waits longer than the low-speed time fails; the speed
    // over that time is checked while the body streams.
    if (s) WinHttpSetTimeouts(s, 0, kConnectTimeoutMs, kSendTimeoutMs, receiveLimitMs(limits));
    // Null when both attempts failed. The constructor reports nothing; get checks for it and fails
    // with a transport error.
    pool_->session = s;
}

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;

// WinHTTP keeps its sockets to itself; a limit holds through the reading alone.
void HttpClient::setReceiveBuffer(int) {}

// Runs one GET and hands the final response to handler: onHead once, then onBody for each piece as
// it arrives. Redirects followed on the way don't reach the handler. Success means that the body
// ended properly, not that the status was good: a 404 goes through onHead like a 200. An error can
// come after part of the body was delivered, so what the handler took counts only once get has
// succeeded. The kind of HttpFailure tells a request that couldn't be built from a failed transfer
// and from an error of the handler itself.
std::expected<void, HttpFailure> HttpClient::get(const util::Context& ctx, const std::string& url,
                                                 std::string_view acceptEncoding, ResponseHandler& handler,
                                                 const RangeRequest* range) {
    auto target = crack(url);
    if (!target) return std::unexpected(HttpFailure{HttpFailure::BuildRequest, target.error()});
    if (auto e = ctx.err()) return std::unexpected(HttpFailure{HttpFailure::Transport, *e});
    if (!pool_->session)
        return std::unexpected(
            HttpFailure{HttpFailure::Transport, util::Error(winhttpErrorText(ERROR_NOT_ENOUGH_MEMORY))});

    auto transport = [&](DWORD code) {
        // A call ended by a cancellation or the deadline reads as that.
        if (auto e = ctx.err()) return std::unexpected(HttpFailure{HttpFailure::Transport, *e});
        return std::unexpected(HttpFailure{HttpFailure::Transport, util::Error(winhttpErrorText(code))});
    };
    const TransferLimits& limits = pool_->limits;
    const int receiveLimit = receiveLimitMs(limits);
    const detail::Endpoint server = endpointOf(*target);
    std::string current = url;

    // One response per round: a redirect that passes the check starts the
    // next one at its target.
    for (int hop = 0;; ++hop) {
        // WinHttpConnect only names the server; the network is first used on sending. connect is
        // declared before req, so at the end of a round the request is released before its parent
        // handle.
        Internet connect(WinHttpConnect(pool_->session, target->host.c_str(), target->port, 0));
        if (!connect.h) return transport(GetLastError());
        auto req = std::make_shared<RequestHandle>();
        // The path is already escaped; WinHTTP must send it as it stands.
        req->h = WinHttpOpenRequest(connect.h, L"GET", target->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                                        (target->secure ? WINHTTP_FLAG_SECURE : 0));
        if (!req->h) return transport(GetLastError());
        HINTERNET h = req->h;
        DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
        WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);

        // The callback holds no ownership: once the round is over, lock() yields null and a late
        // cancellation does nothing. During the round it closes the handle, the blocked call
        // fails, and transport reports the context's error.
        std::weak_ptr<RequestHandle> weak = req;
        auto sub = ctx.onCancel([weak] {
            if (auto r = weak.lock()) r->close();
        });
        // Deadlines fire no callback: every blocking call gets the time left.
        auto boundByDeadline = [&]() -> bool {
            // Without a deadline the session's time-outs stay. With one, the time left caps each:
            // 5 seconds left give 5000 ms for name lookup and connecting, while 90 seconds give
            // 90000 for the lookup but 30000 for connecting. It has to run again before each
            // blocking call, since the time left shrinks.
            auto dl = ctx.deadline();
            if (!dl) return true;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*dl - util::Context::Clock::now()).count();
            if (left <= 0) return false;
            const int l = static_cast<int>(std::min<long long>(left, 0x7fffffff));
            // Held from the check to the call, so that a cancellation can't close the handle in
            // between.
            std::lock_guard lk(req->mu);
            if (req->h)
                WinHttpSetTimeouts(req->h, l, std::min(l, kConnectTimeoutMs), std::min(l, kSendTimeoutMs),
                                   std::min(l, receiveLimit));
            return true;
        };

        std::wstring headers = L"Accept-Encoding: " + win::widen(std::string(acceptEncoding)) + L"\r\n";
        if (range) {
            // A validator with a line break would smuggle a header of its own.
            const std::string value = rangeHeaderValue(*range);
            if (value.empty())
                return std::unexpected(HttpFailure{HttpFailure::BuildRequest, util::Error("invalid range request")});
            headers += L"Range: " + win::widen(value) + L"\r\n";
            if (!range->ifRange.empty()) headers += L"If-Range: " + win::widen(range->ifRange) + L"\r\n";
        }
        if (!boundByDeadline()) return transport(ERROR_WINHTTP_TIMEOUT);
        if (!WinHttpSendRequest(h, headers.c_str(), static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0,
                                0))
            return transport(GetLastError());
        if (!boundByDeadline()) return transport(ERROR_WINHTTP_TIMEOUT);
        if (!WinHttpReceiveResponse(h, nullptr)) return transport(GetLastError());

        ResponseHead head;
        DWORD code = 0, size = sizeof code;
        if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                                 &code, &size, WINHTTP_NO_HEADER_INDEX))
            return transport(GetLastError());
        head.status = static_cast<long>(code);

        const std::string location = win::narrow(queryText(h, WINHTTP_QUERY_LOCATION));
        if (detail::isFollowedRedirect(head.status) && !location.empty()) {
            const std::string next = detail::resolveReference(current, location);
            auto to = crack(next);
            util::Status ok;
            // hop counts the redirects already followed, so hop + 1 is this one: with a limit of
            // 10, the tenth is followed at hop 9 and the eleventh fails at hop 10. The target is
            // read only after a failed crack was ruled out.
            if (hop + 1 > detail::kMaxRedirects)
                ok = util::fail("stopped after " + std::to_string(detail::kMaxRedirects) + " redirects");
            else if (!to)
                ok = util::fail("redirect to \"" + next + "\" refused: not a usable address");
            else
                ok = detail::checkRedirect(server, endpointOf(*target), endpointOf(*to), next);
            if (!ok) return std::unexpected(HttpFailure{HttpFailure::Transport, ok.error()});
            current = next;
            // Replaced only after the check, which needs the old target as the hop redirected
            // from. The next round opens new handles and sends the Accept-Encoding and Range
            // headers again.
            target = std::move(to);
            continue;
        }

        const std::string reason = win::narrow(queryText(h, WINHTTP_QUERY_STATUS_TEXT));
        head.statusText = reason.empty() ? standardStatusText(head.status) : std::to_string(code) + " " + reason;
        head.contentEncoding = win::narrow(queryText(h, WINHTTP_QUERY_CONTENT_ENCODING));
        head.etag = win::narrow(queryText(h, WINHTTP_QUERY_ETAG));
        head.lastModified = win::narrow(queryText(h, WINHTTP_QUERY_LAST_MODIFIED));
        head.contentRange = win::narrow(queryText(h, WINHTTP_QUERY_CONTENT_RANGE));
        head.contentType = win::narrow(queryText(h, WINHTTP_QUERY_CONTENT_TYPE));
        if (auto st = handler.onHead(head); !st) return std::unexpected(HttpFailure{HttpFailure::Handler, st.error()});
        // WinHTTP ends the body without an error when the server closes the
        // connection before the promised length: counted here, so a body cut
        // short fails as curl's does instead of passing for the whole file.
        const std::optional<std::uint64_t> promised = contentLength(h, head.status);
        std::uint64_t total = 0;

        // One buffer per thread, kept between transfers and only ever grown; the read below is
        // limited by this client's bufferSize, as another client may have made the buffer larger.
        // The next read overwrites it, so a handler must copy what it wants to keep.
        thread_local std::vector<char> buf;
        if (buf.size() < pool_->bufferSize) buf.resize(pool_->bufferSize);
        // The speed over each low-speed period; a single wait longer than
        // that already fails as a receive time-out.
        auto windowStart = std::chrono::steady_clock::now();
        std::int64_t windowBytes = 0;
        while (true) {
            if (!boundByDeadline()) return transport(ERROR_WINHTTP_TIMEOUT);
            DWORD got = 0;
            if (!WinHttpReadData(h, buf.data(), static_cast<DWORD>(pool_->bufferSize), &got))
                return transport(GetLastError());
            // Zero bytes mark the end of the body. With 1000 promised and 600 received, this fails
            // with 400 bytes remaining; without a Content-Length, as in a chunked answer, the end
            // is taken as it comes.
            if (got == 0) {
                if (promised && total < *promised)
                    return std::unexpected(
                        HttpFailure{HttpFailure::Transport,
                                    util::Error("transfer closed with " + std::to_string(*promised - total) +
                                                " bytes remaining to read")});
                break;
            }
            total += got;
            if (auto st = handler.onBody(buf.data(), got); !st)
                return std::unexpected(HttpFailure{HttpFailure::Handler, st.error()});
            windowBytes += got;
            const auto now = std::chrono::steady_clock::now();
            // Checked only after a read has returned, so a period can run longer than lowSpeedTime
            // but is held to the same sum. With limits of 1000 bytes a second over 30 seconds, a
            // period that brought under 30000 bytes fails; otherwise a new one starts from zero.
            if (now - windowStart >= limits.lowSpeedTime) {
                if (windowBytes < limits.lowSpeedBytes * limits.lowSpeedTime.count())
                    return std::unexpected(HttpFailure{
                        HttpFailure::Transport,
                        util::Error("Operation too slow. Less than " + std::to_string(limits.lowSpeedBytes) +
                                    " bytes/sec transferred the last " + std::to_string(limits.lowSpeedTime.count()) +
                                    " seconds")});
                windowStart = now;
                windowBytes = 0;
            }
        }
        return {};
    }
}

}  // namespace velkar::sync
