// The highest generation accepted per sync server and series of the series
// that are not signed (a signed series' generations are in trust.json), so
// that a cache serving an older publish never moves a player back to it.
// The file is read anew by every call and replaced atomically by every
// change; changes within the process are serialised.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace velkar::sync {

class GenerationStore {
public:
    explicit GenerationStore(std::string file) : file_(std::move(file)) {}

    std::optional<std::uint64_t> find(const std::string& server, const std::string& series) const;
    // Records generation unless a higher one is recorded already.
    util::Status raise(const std::string& server, const std::string& series, std::uint64_t generation);

private:
    std::string file_;
    mutable std::mutex mu_;
};

}  // namespace velkar::sync
