// Value-based errors: a text and a kind that lets callers recognise
// cancellation and deadlines through any number of wrappings.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velkar::util {

// Untrusted: the sync server's content was refused because its signature
// did not check out. Stale: the server (or a cache in front of it) served an
// older publish than one already accepted; nothing is wrong, only not yet
// fresh, and a later try may succeed.
// FileInUse: another program (the running game) holds a file open, so it
// can't be replaced now; closing that program and trying again helps.
enum class ErrorKind { Generic, Cancelled, DeadlineExceeded, Untrusted, FileInUse, Stale };

class Error {
public:
    Error() = default;
    explicit Error(std::string text, ErrorKind kind = ErrorKind::Generic) : text_(std::move(text)), kind_(kind) {}

    // "prefix" + cause's text, keeping the cause's kind (the "...: %w" form).
    static Error wrap(std::string_view prefix, const Error& cause) {
        return Error(std::string(prefix) + cause.text_, cause.kind_);
    }

    const std::string& text() const { return text_; }
    ErrorKind kind() const { return kind_; }
    // True when a context ended the work, by cancellation or by deadline.
    bool isContextEnd() const { return kind_ == ErrorKind::Cancelled || kind_ == ErrorKind::DeadlineExceeded; }

private:
    std::string text_;
    ErrorKind kind_ = ErrorKind::Generic;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// "%v" of an optional error: its text, or "<nil>".
inline std::string errorText(const Error* e) { return e ? e->text() : std::string("<nil>"); }

}  // namespace velkar::util
