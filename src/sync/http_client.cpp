#include "sync/http_client.hpp"

#include <curl/curl.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <mutex>
#include <vector>

#include "sync/detail/redirect.hpp"
#include "util/text.hpp"

namespace velkar::sync {
namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle with its own multi handle. The multi handle keeps the
// connection cache, so a handle taken from the pool again reuses the
// connection of its previous request. Driving the single transfer through
// curl_multi_poll lets a cancelled Context wake the wait at once.
struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    std::string requestHeaders;  // what `headers` was built from
    Handle() {
        easy = curl_easy_init();
        multi = curl_multi_init();
    }
    ~Handle() {
        if (multi) curl_multi_cleanup(multi);
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

struct Transfer {
    ResponseHandler* handler = nullptr;
    ResponseHead head;
    bool hasLocation = false;  // the current response names a redirect target
    bool redirect = false;     // the final response is a redirect to follow
    bool headDelivered = false;
    std::optional<util::Error> handlerError;
    CURL* easy = nullptr;

    bool deliverHead() {
        if (headDelivered) return true;
        headDelivered = true;
        if (head.status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
        // HTTP/2 and terse servers send no reason phrase.
        std::string code = std::to_string(head.status) + " ";
        if (head.statusText.size() <= code.size() || !head.statusText.starts_with(code))
            head.statusText = standardStatusText(head.status);
        if (auto st = handler->onHead(head); !st) {
            handlerError = st.error();
            return false;
        }
        return true;
    }
};

bool startsWithIgnoreCase(std::string_view line, std::string_view name) {
    return line.size() >= name.size() && util::equalsIgnoreCaseAscii(line.substr(0, name.size()), name);
}

// Every response (redirects and 1xx included) starts with its status line;
// only the last response's head counts. It is handed on as soon as its
// header block ends, so a connection that closes before the first body byte
// still fails as a body error of a known status, not as a failed request.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        t->head = ResponseHead{};
        t->hasLocation = false;
        auto sp = line.find(' ');
        t->head.statusText =
            sp == std::string_view::npos ? std::string() : std::string(util::trimSpace(line.substr(sp + 1)));
        std::string_view code = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1, 3);
        long status = 0;
        for (char c : code) status = (c >= '0' && c <= '9') ? status * 10 + (c - '0') : 0;
        t->head.status = status;
    } else if (startsWithIgnoreCase(line, "content-encoding:")) {
        t->head.contentEncoding = std::string(util::trimSpace(line.substr(17)));
    } else if (startsWithIgnoreCase(line, "etag:")) {
        t->head.etag = std::string(util::trimSpace(line.substr(5)));
    } else if (startsWithIgnoreCase(line, "last-modified:")) {
        t->head.lastModified = std::string(util::trimSpace(line.substr(14)));
    } else if (startsWithIgnoreCase(line, "content-range:")) {
        t->head.contentRange = std::string(util::trimSpace(line.substr(14)));
    } else if (startsWithIgnoreCase(line, "content-type:")) {
        t->head.contentType = std::string(util::trimSpace(line.substr(13)));
    } else if (startsWithIgnoreCase(line, "location:")) {
        t->hasLocation = true;
    } else if (util::trimSpace(line).empty()) {
        // The end of a header block: final unless another response follows
        // (after an interim 1xx) or it is a redirect that get() follows.
        const long st = t->head.status;
        const bool interim = st >= 100 && st < 200;
        t->redirect = detail::isFollowedRedirect(st) && t->hasLocation;
        if (!interim && !t->redirect && !t->deliverHead()) return CURL_WRITEFUNC_ERROR;
    }
    return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (t->redirect) return len;  // a redirect's own body is not wanted
    if (!t->deliverHead()) return CURL_WRITEFUNC_ERROR;
    if (auto st = t->handler->onBody(data, len); !st) {
        t->handlerError = st.error();
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

// Runs one transfer of the handle to its end, a cancellation or a failure.
std::expected<void, HttpFailure> perform(const std::shared_ptr<Handle>& h, Transfer& t, const util::Context& ctx,
                                         const char* errbuf) {
    CURL* e = h->easy;
    CURLM* m = h->multi;
    curl_multi_add_handle(m, e);
    std::optional<util::Error> ctxErr;
    std::string multiErr;
    CURLcode result = CURLE_OK;
    {
        // The callback may still run while this scope ends; the shared handle
        // keeps the multi handle alive for it.
        std::weak_ptr<Handle> weak = h;
        auto sub = ctx.onCancel([weak] {
            if (auto hh = weak.lock()) curl_multi_wakeup(hh->multi);
        });
        bool finished = false;
        while (!finished) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(m, &running);
            if (mc != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                multiErr = curl_multi_strerror(mc);
                break;
            }
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
                if (msg->msg == CURLMSG_DONE) {
                    result = msg->data.result;
                    finished = true;
                }
            }
            if (finished || running == 0) {
                finished = true;
                break;
            }
            if (auto ce = ctx.err()) {
                ctxErr = *ce;
                break;
            }
            int timeoutMs = 1000;
            if (auto dl = ctx.deadline()) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*dl - util::Context::Clock::now()).count() +
                    1;
                timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, timeoutMs));
            }
            curl_multi_poll(m, nullptr, 0, timeoutMs, nullptr);
        }
    }
    curl_multi_remove_handle(m, e);

    if (ctxErr) return std::unexpected(HttpFailure{HttpFailure::Transport, *ctxErr});
    if (t.handlerError) return std::unexpected(HttpFailure{HttpFailure::Handler, *t.handlerError});
    if (result != CURLE_OK) {
        // A transfer cut short by a cancellation reads as the cancellation.
        if (auto ce = ctx.err()) return std::unexpected(HttpFailure{HttpFailure::Transport, *ce});
        std::string text = !multiErr.empty() ? multiErr
                           : errbuf[0]       ? std::string(errbuf)
                                             : std::string(curl_easy_strerror(result));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return std::unexpected(HttpFailure{HttpFailure::Transport, util::Error(text)});
    }
    if (!t.redirect && !t.deliverHead()) return std::unexpected(HttpFailure{HttpFailure::Handler, *t.handlerError});
    return {};
}

// Scheme, host and port of an absolute URL as curl reads it, or an error
// text for a URL it can't parse.
std::expected<detail::Endpoint, std::string> endpointOf(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    detail::Endpoint ep;
    if (uc == CURLUE_OK) {
        auto part = [&](CURLUPart what, unsigned flags) {
            char* v = nullptr;
            std::string out;
            if (curl_url_get(u, what, &v, flags) == CURLUE_OK && v) out = v;
            curl_free(v);
            return out;
        };
        ep.scheme = util::toLowerAscii(part(CURLUPART_SCHEME, 0));
        ep.host = util::toLowerAscii(part(CURLUPART_HOST, 0));
        const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
        for (char c : port) ep.port = (c >= '0' && c <= '9' && ep.port < 100000) ? ep.port * 10 + (c - '0') : -1;
    }
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(uc)));
    return ep;
}

}  // namespace

int onSockopt(void* user, curl_socket_t fd, curlsocktype purpose) {
    const int bytes = static_cast<const std::atomic<int>*>(user)->load();
    if (purpose == CURLSOCKTYPE_IPCXN && bytes > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return CURL_SOCKOPT_OK;
}

struct HttpClient::Pool {
    std::size_t bufferSize;
    TransferLimits limits;
    std::atomic<int> receiveBuffer{0};
    std::mutex mu;
    std::vector<std::shared_ptr<Handle>> idle;
    // Idle handles beyond this are closed, so a burst of parallel requests
    // does not keep its sockets for the life of the process.
    static constexpr std::size_t kMaxIdle = 32;

    std::shared_ptr<Handle> take() {
        {
            std::lock_guard lk(mu);
            if (!idle.empty()) {
                auto h = std::move(idle.back());
                idle.pop_back();
                return h;
            }
        }
        auto h = std::make_shared<Handle>();
        if (!h->easy || !h->multi) return nullptr;
        configure(h->easy);
        return h;
    }
    // What every request of this client shares; set once per handle so that
    // reuse costs no re-allocation of curl's receive buffer.
    void configure(CURL* e) const {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        // The path goes out as built: "a//../b.txt" must not be fetched
        // from "a/b.txt" while it is written to "b.txt".
        curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        // Redirects are followed by get() itself, each one checked first.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.lowSpeedBytes));
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(bufferSize));
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
        curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSockopt);
        curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &receiveBuffer);
    }
    void give(std::shared_ptr<Handle> h) {
        std::lock_guard lk(mu);
        if (idle.size() < kMaxIdle) idle.push_back(std::move(h));
    }
};

HttpClient::HttpClient(std::size_t bufferSize, TransferLimits limits) : pool_(std::make_unique<Pool>()) {
    pool_->bufferSize = bufferSize;
    pool_->limits = limits;
}

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;

void HttpClient::setReceiveBuffer(int bytes) {
    if (pool_) pool_->receiveBuffer = bytes;
}

std::expected<void, HttpFailure> HttpClient::get(const util::Context& ctx, const std::string& url,
                                                 std::string_view acceptEncoding, ResponseHandler& handler,
                                                 const RangeRequest* range) {
    // At the first request, not at construction: the TLS library's set-up
    // costs about 2 MiB of resident memory that an idle program never needs.
    globalInit();
    // A URL that can't be parsed fails before any connection is made.
    {
        CURLU* u = curl_url();
        CURLUcode uc = u ? curl_url_set(u, CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
        std::string scheme;
        if (uc == CURLUE_OK) {
            char* s = nullptr;
            if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) scheme = s;
            curl_free(s);
        }
        if (u) curl_url_cleanup(u);
        if (uc != CURLUE_OK)
            return std::unexpected(HttpFailure{HttpFailure::BuildRequest, util::Error(std::string("parse \"") + url +
                                                                                      "\": " + curl_url_strerror(uc))});
        if (scheme != "http" && scheme != "https")
            return std::unexpected(
                HttpFailure{HttpFailure::BuildRequest, util::Error("unsupported protocol scheme \"" + scheme + "\"")});
    }
    if (auto e = ctx.err()) return std::unexpected(HttpFailure{HttpFailure::Transport, *e});

    auto h = pool_->take();
    if (!h) return std::unexpected(HttpFailure{HttpFailure::Transport, util::Error("curl: out of memory")});

    CURL* e = h->easy;
    char errbuf[CURL_ERROR_SIZE] = {};
    // Header lines, one per "\n"; the list is rebuilt only when they change.
    std::string wanted = "Accept-Encoding: " + std::string(acceptEncoding) + "\n";
    if (range) {
        // A validator with a line break would smuggle a header of its own.
        const std::string value = rangeHeaderValue(*range);
        if (value.empty())
            return std::unexpected(HttpFailure{HttpFailure::BuildRequest, util::Error("invalid range request")});
        wanted += "Range: " + value + "\n";
        if (!range->ifRange.empty()) wanted += "If-Range: " + range->ifRange + "\n";
    }
    if (h->requestHeaders != wanted || !h->headers) {
        curl_slist_free_all(h->headers);
        h->headers = nullptr;
        h->requestHeaders = wanted;
        std::string_view rest = wanted;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            h->headers = curl_slist_append(h->headers, std::string(rest.substr(0, nl)).c_str());
            rest.remove_prefix(nl + 1);
        }
        h->headers = curl_slist_append(h->headers, "Accept:");  // no header of our own besides these
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, h->headers);
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

    // One response per round: a redirect that passes the check starts the
    // next one at its target.
    std::expected<void, HttpFailure> out;
    std::string current = url;
    const auto server = endpointOf(url);
    for (int hop = 0;; ++hop) {
        Transfer t;
        t.handler = &handler;
        t.easy = e;
        errbuf[0] = '\0';
        curl_easy_setopt(e, CURLOPT_URL, current.c_str());
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        out = perform(h, t, ctx, errbuf);
        if (!out || !t.redirect) break;

        char* next = nullptr;
        curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next);
        const std::string target = next ? next : "";
        auto from = endpointOf(current), to = endpointOf(target);
        util::Status ok;
        if (hop + 1 > detail::kMaxRedirects)
            ok = util::fail("stopped after " + std::to_string(detail::kMaxRedirects) + " redirects");
        else if (!server || !from || !to)
            ok = util::fail("redirect to \"" + target + "\" refused: not a usable address");
        else
            ok = detail::checkRedirect(*server, *from, *to, target);
        if (!ok) {
            out = std::unexpected(HttpFailure{HttpFailure::Transport, ok.error()});
            break;
        }
        current = target;
    }
    // A handle whose transfer did not end cleanly may hold a half-read
    // connection; curl closes such connections itself, so the handle stays usable.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
    pool_->give(std::move(h));
    return out;
}

}  // namespace velkar::sync
