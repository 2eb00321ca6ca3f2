/*
 * Writes a socket address as the text used in Linux's TCP tables, and searches such a table for
 * the uid that owns a matching connection.
 */
#include "platform/sockets.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace velkar::platform {

std::optional<unsigned> socketOwnerInTable(std::string_view table, std::string_view local, std::string_view remote) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
    while (!table.empty()) {
        const auto eol = table.find('\n');
        std::string_view line = table.substr(0, eol);
        table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
        // The queue and timer pairs are joined by colons and count as one field each, which puts
        // the uid at index 7.
        std::string_view fields[8];
        std::size_t n = 0;
        for (std::size_t at = 0; n < 8;) {
            at = line.find_first_not_of(' ', at);
            if (at == std::string_view::npos) break;
            const auto end = line.find(' ', at);
            // On the last field end is npos; the oversized count is then clamped by substr to the
            // rest of the line.
            fields[n++] = line.substr(at, end - at);
            if (end == std::string_view::npos) break;
            at = end;
        }
        if (n < 8 || fields[1] != local || fields[2] != remote) continue;
        unsigned uid = 0;
        auto [p, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
        if (ec != std::errc() || p != fields[7].data() + fields[7].size()) return std::nullopt;
        return uid;
    }
    return std::nullopt;
}

std::string socketTableForm(const void* address, std::size_t size, unsigned port) {
    std::string out;
    char word[16];
    for (std::size_t at = 0; at + 4 <= size; at += 4) {
        std::uint32_t w = 0;
        std::memcpy(&w, static_cast<const char*>(address) + at, 4);
        std::snprintf(word, sizeof word, "%08X", unsigned(w));
        out += word;
    }
    std::snprintf(word, sizeof word, ":%04X", port & 0xFFFF);
    return out + word;
}

}  // namespace velkar::platform
