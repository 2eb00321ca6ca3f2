// The highest generation accepted per sync server and series of the series
// that are not signed (a signed series' generations are in trust.json), so
// that a cache serving an older publish never moves a player back to it;
// and the servers whose signed publishes have been seen dated (a validity in
// their generation note), whose series must be dated from then on.
// The file is read anew by every call and replaced atomically by every
// change; changes within the process are serialised.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace velkar::sync {

class GenerationStore {
public:
    explicit GenerationStore(std::string file) : file_(std::move(file)) {}

    std::optional<std::uint64_t> find(const std::string& server, const std::string& series) const;
    // Records generation unless a higher one is recorded already.
    util::Status raise(const std::string& server, const std::string& series, std::uint64_t generation);
    bool dated(const std::string& server) const;
    util::Status markDated(const std::string& server);

private:
    util::Status write(const util::json::object& root) const;
    std::string file_;
    mutable std::mutex mu_;
};

}  // namespace velkar::sync
