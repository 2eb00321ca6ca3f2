// Entries that not every system lets a test make, and what a test asks of an
// entry that the standard library can't answer the same way everywhere.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velkar::test {

// A symbolic link at link pointing to target; false where the system (or
// the user's rights) can't make one.
bool makeSymlink(const std::filesystem::path& target, const std::filesystem::path& link);
// A FIFO at path; false where the system has none.
bool makeFifo(const std::filesystem::path& path);

// Hands the file to another user (nobody); false unless this process may
// (root on Linux; never on Windows).
bool giveAway(const std::filesystem::path& path);

// Who the entry at path is, the entry itself (a link is not followed):
// equal while it was neither replaced nor changed in kind. "" when nothing is there.
std::string entryIdentity(const std::filesystem::path& path);

// The permission bits (0777 part) of the file; nullopt on a system whose
// files have none (Windows: the folder's access list decides).
std::optional<unsigned> permissionBits(const std::filesystem::path& path);

// An entry that looks like a file of `size` bytes but can't be read while
// this object lives (Linux: a link to /proc/self/mem, which opens and fails
// to read; Windows: a file held open by a handle that shares nothing, so
// opening it fails).
class UnreadableFile {
public:
    UnreadableFile(const std::filesystem::path& path, std::size_t size);

private:
    std::shared_ptr<void> holder_;
};

}  // namespace velkar::test
