/*
 * Hands api::failureKind a table of util::Error values and checks the word it gives back for each.
 * Some rows carry their meaning in an ErrorKind, some are made by util::fsError from an errno, and
 * the others are built from text alone, so the wording has to decide. An empty string is the
 * answer when no word fits.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "api/failure_kinds.hpp"
#include "util/fs_error.hpp"

namespace velkar {
namespace {

// The words the page acts on, from the engine's failures as they are worded.
TEST(FailureKind, FromTheEngineFailures) {
    using util::Error;
    using util::ErrorKind;
    // Numbers in a path must not pass for an HTTP status. "open /ac/content/track 2024 v2/x.part:
    // disk quota exceeded" has to come out as disk_full, and "hash of /ac/2024 files/x differs" as
    // an empty string.
    struct Case {
        Error error;
        const char* kind;
    } cases[] = {
        {Error("http request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"),
         "unreachable"},
        {Error("Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"), "unreachable"},
        {Error("Could not resolve host: sync.example"), "unreachable"},
        {Error("The server name or address could not be resolved"), "unreachable"},
        {Error("context deadline exceeded", ErrorKind::DeadlineExceeded), "unreachable"},
        {Error("server returned 502 Bad Gateway: <html>"), "server_error"},
        {Error("server returned 404 Not Found: <html>"), "not_found"},
        {Error("server http://127.0.0.1:9/: 503 Service Unavailable \u2013 down"), "server_error"},
        {Error("content/a.dds: 500 Internal Server Error: oops"), "server_error"},
        {Error("content/a.dds: 404 Not Found"), "not_found"},
        {Error("open /ac/content/track 2024 v2/x.part: disk quota exceeded"), "disk_full"},
        {Error("hash of /ac/2024 files/x differs"), ""},
        {Error::wrap("analyse: ", Error("Signaturprüfung fehlgeschlagen: Manifest ohne Signatur", ErrorKind::Untrusted)),
         "refused_signature"},
        {Error("context canceled", ErrorKind::Cancelled), "cancelled"},
        {util::fsError("write", "/ac/content/x.part", ENOSPC), "disk_full"},
        {Error("rename a: No space left on device"), "disk_full"},
        {Error("nicht genug Speicherplatz für die Serie GT3: 462.0 MiB nötig, 200.0 MiB frei auf dem Laufwerk der "
               "Installation"),
         "disk_full"},
        {util::fsError("open", "/ac/x", EBUSY), "file_in_use"},
        {util::fsError("open", "/ac/x", EACCES), "access_denied"},
        {Error("http request failed: transfer closed with 313756632 bytes remaining to read"), "transfer_cut"},
        {Error("http request failed: Transferred a partial file"), "transfer_cut"},
        {Error("hash mismatch"), ""},
    };
    // EXPECT_EQ doesn't stop the loop, so one run shows every row that fails; the error's text is
    // printed because all rows share this line.
    for (const auto& c : cases) EXPECT_EQ(api::failureKind(c.error), c.kind) << c.error.text();
}

}  // namespace
}  // namespace velkar
