// The SHA-256 of a stream, computed on a thread of its own: a fetch by
// blocks copies most of a large file from a local one, and hashing it beside
// the copy and the writes (instead of after each) halves the time on two
// cores.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/sha256.hpp"

namespace velkar::sync {

class DigestBeside {
public:
    DigestBeside();
    ~DigestBeside();  // joins its thread
    DigestBeside(const DigestBeside&) = delete;
    DigestBeside& operator=(const DigestBeside&) = delete;

    // Takes a copy of the bytes: the caller may reuse its buffer at once.
    void feed(const char* d, std::size_t n);
    // The digest of everything fed; the object is used up.
    platform::Sha256::Digest finish();

private:
    static constexpr std::size_t kChunk = 512 * 1024;
    struct Buffer {
        std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kChunk);
        std::size_t used = 0;
        bool full = false;  // handed to the thread
    };
    void hand(Buffer& b);
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::array<Buffer, 2> buffers_;
    std::size_t filling_ = 0;  // the buffer feed writes into
    bool fresh_ = true;        // ... not yet taken back from the thread
    bool ended_ = false;
    platform::Sha256 md_;
    std::thread thread_;
};

}  // namespace velkar::sync
