// Where the sync clients may follow a redirect, and how a Location is read.
#include <gtest/gtest.h>

#include "sync/detail/redirect.hpp"

using velkar::sync::detail::checkRedirect;
using velkar::sync::detail::Endpoint;
using velkar::sync::detail::resolveReference;

TEST(SyncRedirect, OnlyBackToTheServerOrToHttps) {
    const Endpoint http{"http", "sync.example", 80}, https{"https", "sync.example", 443};
    struct Case {
        // The configured server, the address that sent the redirect, and the target. The first two
        // differ once an earlier redirect has led away from the server.
        Endpoint server, from, to;
        bool allowed;
    } cases[] = {
        {http, http, {"http", "sync.example", 80}, true},
        {http, http, {"https", "cdn.example", 443}, true},
        {http, http, {"http", "sync.example", 8080}, false},  // another service on the same machine
        {http, http, {"http", "127.0.0.1", 80}, false},
        {http, http, {"http", "cdn.example", 80}, false},
        {http, http, {"ftp", "sync.example", 21}, false},
        {https, https, {"https", "cdn.example", 443}, true},
        {https, https, {"http", "sync.example", 80}, false},  // never from https down to http
        // Back to the plain-http server from an https hop is still a downgrade.
        {http, {"https", "cdn.example", 443}, {"http", "sync.example", 80}, false},
    };
    for (const auto& c : cases) {
        // An https target passes on any host; an http target passes when scheme, host and port
        // equal the server's and the current hop is not https. The last argument is just a label
        // for the target.
        auto st = checkRedirect(c.server, c.from, c.to, "<to>");
        EXPECT_EQ(st.has_value(), c.allowed)
            << c.from.scheme << "://" << c.from.host << " -> " << c.to.scheme << "://" << c.to.host << ":" << c.to.port;
    }
}

TEST(SyncRedirect, LocationResolvedAgainstTheRequest) {
    // The port must be carried over to relative results, and the query must go unless the
    // reference leaves the path alone. For ../../t/c.txt the directory is /download_file/s/a/; two
    // steps up give /download_file/, then t/c.txt is added. Surplus .. steps stop at the root.
    const std::string base = "http://h:8080/download_file/s/a/b.txt?x=1";
    struct Case {
        const char* ref;
        const char* want;
    } cases[] = {
        {"https://cdn.example/f", "https://cdn.example/f"},
        {"//other:81/f", "http://other:81/f"},
        {"/file_list/x.json", "http://h:8080/file_list/x.json"},
        {"c.txt", "http://h:8080/download_file/s/a/c.txt"},
        {"../../t/c.txt?y", "http://h:8080/download_file/t/c.txt?y"},
        {"../../../../../c.txt", "http://h:8080/c.txt"},
        {"?q", "http://h:8080/download_file/s/a/b.txt?q"},
        {"#frag", "http://h:8080/download_file/s/a/b.txt?x=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveReference(base, c.ref), c.want) << c.ref;
    // A base without any path still needs a slash between host and name.
    EXPECT_EQ(resolveReference("http://h", "f"), "http://h/f");
}
