#include "api/failure_kinds.hpp"

#include <array>
#include <string>
#include <utility>

namespace velkar::api {
namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool digit(char c) { return c >= '0' && c <= '9'; }

// The HTTP status a failure names, as the client words it ("server returned
// 404 Not Found: …", "server <url>: 503 Service Unavailable – …", or a
// file's "416 Range Not Satisfiable: …"): three digits and a space, at the
// start or after ": " or "returned "; 0 when it names none.
int statusNamed(std::string_view text) {
    for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
        const bool start = i == 0 || text.substr(0, i).ends_with(": ") || text.substr(0, i).ends_with("returned ");
        if (start && digit(text[i]) && digit(text[i + 1]) && digit(text[i + 2]) && text[i + 3] == ' ' &&
            (i + 4 == text.size() || !digit(text[i + 4])))
            return (text[i] - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
    }
    return 0;
}

}  // namespace

std::string failureKind(const util::Error& e) {
    switch (e.kind()) {
        case util::ErrorKind::Untrusted: return "refused_signature";
        case util::ErrorKind::Cancelled: return "cancelled";
        case util::ErrorKind::DeadlineExceeded: return "unreachable";
        case util::ErrorKind::FileInUse: return "file_in_use";
        case util::ErrorKind::Stale: return "stale";
        case util::ErrorKind::Generic: break;
    }
    std::string text = e.text();
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The texts of the engine's failures are fixed (see CONTRIBUTING); the
    // file-system ones end in the C library's English words for errno, on
    // Linux and Windows alike. Compared without regard to letter case.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kByText{{
        {"no space left on device", "disk_full"},
        {"nicht genug speicherplatz", "disk_full"},  // the downloader refused the batch up front
        {"disk quota exceeded", "disk_full"},
        {"device or resource busy", "file_in_use"},
        {"text file busy", "file_in_use"},
        {"permission denied", "access_denied"},
        {"read-only file system", "access_denied"},
        {"transfer closed with", "transfer_cut"},
        {"partial file", "transfer_cut"},
    }};
    for (const auto& [part, kind] : kByText)
        if (has(text, part)) return std::string(kind);
    if (int status = statusNamed(text); status >= 400) return status == 404 ? "not_found" : "server_error";
    // The transport's words (curl's on Linux, WinHTTP's on Windows) for a
    // server that can't be reached.
    static constexpr std::array<std::string_view, 9> kUnreachable{
        "http request failed: ",   "failed to connect",     "couldn't connect",
        "could not resolve",       "connection refused",    "timed out",
        "could not be resolved",   "could not be established", "ssl certificate problem"};
    for (auto part : kUnreachable)
        if (has(text, part)) return "unreachable";
    return {};
}

}  // namespace velkar::api
