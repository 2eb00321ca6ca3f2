#include "sync/detail/partial_downloads.hpp"

#include <algorithm>
#include <optional>

#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "sync/detail/part_lock.hpp"
#include "protocol/paths.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velkar::sync {
namespace {

constexpr std::string_view kNoteHead = "velkar-targets 1\n";
// A note larger than this is not read (and then rewritten): a manifest of a
// few hundred thousand entries still fits.
constexpr std::size_t kMaxNote = 64 * 1024 * 1024;

// One note per root and series: the same series synchronised into two
// installations keeps two, and a root given for one request only does not
// make the other's parts look left behind.
std::string notePath(const std::string& folder, std::string_view root, std::string_view series) {
    std::string key(root);
    key.push_back('\0');
    key.append(series);
    const auto d = platform::Sha256::of(key.data(), key.size());
    return folder + "/targets-" + util::hexLower(d.data(), 12) + ".txt";
}

struct Note {
    std::string root, series;
    std::vector<std::string> targets;
};

std::optional<Note> readNote(const std::string& path) {
    auto text = platform::readWholeFile(path, kMaxNote);
    if (!text) return std::nullopt;
    std::string_view rest(*text);
    auto line = [&]() -> std::optional<std::string_view> {
        const auto nl = rest.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        auto l = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        return l;
    };
    if (!rest.starts_with(kNoteHead)) return std::nullopt;
    rest.remove_prefix(kNoteHead.size());
    // Root and series are kept in the note too, against a collision of names.
    auto root = line();
    auto series = line();
    if (!root || !series) return std::nullopt;
    Note note{std::string(*root), std::string(*series), {}};
    while (auto l = line()) note.targets.emplace_back(*l);
    return note;
}

// What the other series synchronised into this root list: a file one series
// dropped may still be another's, and its part stays for that one.
std::vector<std::string> listedByOtherSeries(const std::string& folder, const std::string& ownNote,
                                             std::string_view root, std::string_view series) {
    std::vector<std::string> out;
    auto names = platform::folderEntryNames(folder);
    if (!names) return out;
    for (const auto& name : *names) {
        if (!name.starts_with("targets-") || !name.ends_with(".txt")) continue;
        const std::string path = folder + "/" + name;
        if (path == ownNote) continue;
        auto note = readNote(path);
        if (!note || note->root != root || note->series == series) continue;
        out.insert(out.end(), note->targets.begin(), note->targets.end());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every folder between root and path (root itself excluded) is a real
// folder, not a link: a link could lead the removal out of the installation.
bool noLinkedFolder(std::string_view root, std::string_view rel) {
    std::string folder(root);
    std::string_view rest = rel;
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        folder += '/';
        folder += rest.substr(0, slash);
        rest.remove_prefix(slash + 1);
        auto kind = platform::entryKind(folder, false);
        if (!kind || *kind != platform::EntryKind::Directory) return false;
    }
    return true;
}

enum class Dropped { Nothing, Removed, Stays };

// Removes the partial download of one target, and its delta source. Stays:
// a file is there that may not be removed now (a download holds it); the
// next analysis tries again.
Dropped dropPart(std::string_view root, const std::string& rel, const std::set<std::string>& listed) {
    if (!protocol::staysInsideRoot(rel)) return Dropped::Nothing;
    // A file some series lists under that name is no part of this one.
    const std::string lowerPart = util::toLowerAscii(rel) + ".part";
    for (const std::string& p : {lowerPart, lowerPart + ".meta", lowerPart + ".old"})
        if (listed.contains(p)) return Dropped::Nothing;
    auto target = protocol::localPath(root, rel);
    if (!target || !noLinkedFolder(root, rel)) return Dropped::Nothing;
    const std::string part = *target + ".part";
    const std::string meta = part + ".meta";
    Dropped result = Dropped::Nothing;
    for (const std::string& path : {part, deltaSourceOf(part)}) {
        auto kind = platform::entryKind(path, false);
        if (!kind || *kind != platform::EntryKind::File) continue;
        // Takes the lock; leaves links, held and foreign-owned files.
        if (auto held = takeIdleFile(path)) platform::removeFile(path);
        if (platform::entryKind(path, false))
            result = Dropped::Stays;
        else if (result == Dropped::Nothing)
            result = Dropped::Removed;
    }
    // The record goes with its part, or alone when the part is gone (a
    // crash between the two removals).
    if (!platform::entryKind(part, false)) {
        auto metaKind = platform::entryKind(meta, false);
        if (metaKind && *metaKind == platform::EntryKind::File) platform::removeFile(meta);
    }
    return result;
}

}  // namespace

std::set<std::string> listedTargetsOfRoot(const std::string& notesFolder, std::string_view root) {
    std::set<std::string> out;
    if (notesFolder.empty() || root.empty()) return out;
    for (const auto& t : listedByOtherSeries(notesFolder, "", root, {}))
        out.insert(util::toLowerAscii(t));
    return out;
}

int dropPartialDownloadsOfLeftEntries(const std::string& notesFolder, std::string_view root, std::string_view series,
                                      std::vector<std::string> targets) {
    if (notesFolder.empty() || root.empty()) return 0;
    // Names that can't stand on a line of the note are not noted (nor their parts bounded).
    std::erase_if(targets,
                  [](const std::string& t) { return t.empty() || t.find_first_of("\r\n") != std::string::npos; });
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    if (root.find_first_of("\r\n") != std::string_view::npos || series.find_first_of("\r\n") != std::string_view::npos)
        return 0;

    const std::string note = notePath(notesFolder, root, series);
    std::vector<std::string> before;
    if (auto read = readNote(note); read && read->root == root && read->series == series)
        before = std::move(read->targets);
    int dropped = 0;
    std::vector<std::string> noted = targets;
    std::optional<std::vector<std::string>> elsewhere;  // read once, and only when something left
    std::set<std::string> listed;                         // both, in lower case
    for (const auto& rel : before) {
        if (std::binary_search(targets.begin(), targets.end(), rel)) continue;
        if (!elsewhere) {
            elsewhere = listedByOtherSeries(notesFolder, note, root, series);
            for (const auto* list : {&targets, &*elsewhere})
                for (const auto& t : *list) listed.insert(util::toLowerAscii(t));
        }
        if (std::binary_search(elsewhere->begin(), elsewhere->end(), rel)) continue;
        switch (dropPart(root, rel, listed)) {
            case Dropped::Removed:
                ++dropped;
                util::logf("analyse: kept part of {} removed, the series no longer lists it",
                           protocol::displayForm(rel));
                break;
            case Dropped::Stays: noted.push_back(rel); break;
            case Dropped::Nothing: break;
        }
    }
    std::sort(noted.begin(), noted.end());
    noted.erase(std::unique(noted.begin(), noted.end()), noted.end());
    if (before == noted) return dropped;
    std::string text(kNoteHead);
    text.append(root).append("\n").append(series).append("\n");
    for (const auto& t : noted) text.append(t).append("\n");
    if (auto st = platform::makeFolders(notesFolder); !st) return dropped;
    if (auto st = platform::replaceFile(note, text, {.privateTemp = true}); !st)
        util::logf("Warnung: Liste der Dateien von {} konnte nicht gespeichert werden: {}", series, st.error().text());
    return dropped;
}

}  // namespace velkar::sync
