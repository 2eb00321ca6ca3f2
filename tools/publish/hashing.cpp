#include "hashing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "sync/digest.hpp"

namespace velkar::publish {
namespace {

void hashOne(HashJob& job, HashProgress& progress) {
    const SourceFile& f = *job.file;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto digest = sync::sha256File(f.path);
        if (!digest) {
            job.error = digest.error().text();
            return;
        }
        struct stat st {};
        if (::stat(f.path.c_str(), &st) != 0) {
            job.error = f.path + ": vanished while it was read";
            return;
        }
        if (stampOf(st) == f.stamp) {
            job.digest = std::move(*digest);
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
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < order.size();)
            hashOne(*order[i], progress);
    };
    workers = std::max(1u, std::min<unsigned>(workers, static_cast<unsigned>(order.size())));
    std::vector<std::jthread> pool;
    for (unsigned i = 1; i < workers; ++i) pool.emplace_back(work);
    work();
}

}  // namespace velkar::publish
