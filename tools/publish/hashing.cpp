/*
 * Fills in the digest, and where wanted the block index, of a batch of files in parallel. hashAll
 * sorts pointers to the jobs, leaving the caller's vector in its order, and lets the workers draw
 * the next one from a shared atomic counter; a job is thus written by one thread alone and needs
 * no lock. hashOne leaves its result or an error in the job itself, and the progress counters move
 * only on success.
 */
#include "hashing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "file_io.hpp"
#include "platform/sha256.hpp"
#include "util/fs_error.hpp"
#include "util/hex.hpp"

namespace velkar::publish {
namespace {

constexpr std::size_t kChunk = 1 << 20;

void hashOne(HashJob& job, HashProgress& progress, unsigned char* buf) {
    const SourceFile& f = *job.file;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The file scanned, and no other that has taken its place since.
        auto in = openScanned(f);
        if (!in) {
            job.error = in.error().text();
            return;
        }
        ::posix_fadvise(in->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        platform::Sha256 md;
        std::optional<protocol::BlockIndexBuilder> blocks;
        if (job.wantIndex) blocks.emplace(protocol::kIndexBlockSize, protocol::kFineBlockSize);
        while (true) {
            ssize_t n = ::read(in->fd, buf, kChunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                job.error = util::fsError("read", f.path, errno).text();
                return;
            }
            if (n == 0) break;
            md.update(buf, static_cast<std::size_t>(n));
            if (blocks) blocks->feed(buf, static_cast<std::size_t>(n));
        }
        struct stat st {};
        // The stamp is read from the open descriptor after the last byte, so a write that moved it
        // meanwhile discards this digest; the next attempt starts with fresh hash state.
        if (::fstat(in->fd, &st) == 0 && stampOf(st) == f.stamp) {
            const auto digest = md.finish();
            job.digest = util::hexLower(digest.data(), digest.size());
            if (blocks) job.index = blocks->finish(job.digest);
            progress.files.fetch_add(1, std::memory_order_relaxed);
            progress.bytes.fetch_add(f.stamp.size, std::memory_order_relaxed);
            return;
        }
    }
    job.error = f.path + ": keeps changing while it is read; publish again when it is written";
}

}  // namespace

void hashAll(std::vector<HashJob>& jobs, unsigned workers, HashProgress& progress) {
    std::vector<HashJob*> order;
    order.reserve(jobs.size());
    for (auto& j : jobs) order.push_back(&j);
    std::stable_sort(order.begin(), order.end(),
                     [](const HashJob* a, const HashJob* b) { return a->file->stamp.size > b->file->stamp.size; });
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        auto buf = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < order.size();)
            hashOne(*order[i], progress, buf.get());
    };
    // Never more threads than jobs and never fewer than one: 8 workers for 3 files become 3.
    workers = std::max(1u, std::min<unsigned>(workers, static_cast<unsigned>(order.size())));
    // Declared after order, next and work, so the threads are joined before what they use goes
    // away.
    std::vector<std::jthread> pool;
    for (unsigned i = 1; i < workers; ++i) pool.emplace_back(work);
    work();
}

}  // namespace velkar::publish
