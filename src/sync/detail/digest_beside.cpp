/*
 * Hashes a byte stream on a second thread through two buffers that alternate between feed, which
 * fills one, and run, which hashes the other. A buffer's full flag, guarded by mu_, says whose it
 * is, so copying and hashing go on outside the lock.
 */
#include "sync/detail/digest_beside.hpp"

#include <algorithm>
#include <cstring>

namespace velkar::sync {

// thread_ is declared last, so the members run uses exist before it starts.
DigestBeside::DigestBeside() : thread_([this] { run(); }) {}

DigestBeside::~DigestBeside() {
    {
        std::lock_guard lk(mu_);
        ended_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DigestBeside::hand(Buffer& b) {
    {
        std::lock_guard lk(mu_);
        b.full = true;
    }
    cv_.notify_all();
}

void DigestBeside::feed(const char* d, std::size_t n) {
    while (n > 0) {
        Buffer& b = buffers_[filling_];
        if (fresh_) {
            // Wait until the thread is done with this one.
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return !b.full; });
            fresh_ = false;
        }
        // Feeding 1,300,000 bytes hands over two buffers of 524,288 and leaves 251,424 for finish.
        const std::size_t take = std::min(n, kChunk - b.used);
        std::memcpy(b.bytes.get() + b.used, d, take);
        b.used += take;
        d += take;
        n -= take;
        if (b.used == kChunk) {
            hand(b);
            filling_ ^= 1;
            fresh_ = true;
        }
    }
}

platform::Sha256::Digest DigestBeside::finish() {
    // While fresh_ is set, the thread may still own this buffer, so used is not read.
    if (!fresh_ && buffers_[filling_].used > 0) hand(buffers_[filling_]);
    {
        std::lock_guard lk(mu_);
        ended_ = true;
    }
    cv_.notify_all();
    thread_.join();
    return md_.finish();
}

void DigestBeside::run() {
    // Buffers are handed over in turn, starting with the first.
    for (std::size_t next = 0;; next ^= 1) {
        Buffer& b = buffers_[next];
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return b.full || ended_; });
            if (!b.full) return;  // ended, and nothing more was handed over
        }
        md_.update(b.bytes.get(), b.used);
        {
            std::lock_guard lk(mu_);
            // Reset before full clears, so feed refills from the start.
            b.used = 0;
            b.full = false;
        }
        cv_.notify_all();
    }
}

}  // namespace velkar::sync
