// The layout of a published tree, and the one step that changes what players
// see. A player reads a manifest and then the files it names, so both must
// change together: everything players can reach lies in one generation
// folder, written in full before it is named and never changed after.
//
//   OUT/current        -> generations/<n>    the generation players see;
//                                             switched by one rename
//   OUT/list_projects  -> current/list_projects
//   OUT/file_list      -> current/file_list       fixed links, made once
//   OUT/download_file  -> current/download_file
//   OUT/block_index    -> current/block_index
//   OUT/community.json -> current/community.json  (and its .sig)
//   OUT/generations/<n>/list_projects, file_list/<series>.json(.gz,.br),
//                       download_file/<series>/<path>,
//                       block_index/<series>/<sha256>.vbi2.gz,
//                       community.json(.sig)
//
// The generation before is removed once `current` names the new one.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace velkar::publish {

class TreeLayout {
public:
    // Takes over out (the caller holds the publisher's lock on it): removes
    // generations that `current` does not name and temporary entries, both
    // left by a publish that stopped.
    static util::Result<TreeLayout> open(const std::string& out);
    // Looks at out without changing anything (a dry run): what is visible
    // and its generation number.
    static TreeLayout inspect(const std::string& out);

    // The folder holding what players see now, laid out like a generation:
    // the current generation, out itself for a tree written by an earlier
    // version of the publisher (real files and folders), "" for none yet.
    const std::string& visible() const { return visible_; }
    // True when the tree is in the layout above already.
    bool inLayout() const { return inLayout_; }
    // The number of the generation players see (0: none yet), and the one
    // create() makes next.
    unsigned long number() const { return number_; }
    unsigned long nextNumber() const { return number_ + 1; }

    // A new, empty generation folder that no player can reach yet.
    util::Result<std::string> create();
    // Makes gen what players see, in one step (out of an older layout, the
    // entries are exchanged one by one, files before manifests).
    util::Status switchTo(const std::string& gen);
    // Removes what players saw before the last switch (a failure leaves it
    // for the next publish, which removes it on open).
    util::Status removeSuperseded();
    // Throws away a generation that was never switched to.
    void discard(const std::string& gen);

private:
    explicit TreeLayout(std::string out) : out_(std::move(out)) {}
    util::Status fixEntry(const std::string& name);

    std::string out_;
    std::string visible_;
    bool inLayout_ = false;
    unsigned long number_ = 0;             // of the current generation
    std::vector<std::string> superseded_;  // to remove after a switch
};

}  // namespace velkar::publish
