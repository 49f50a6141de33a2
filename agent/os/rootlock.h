// One agent per mutable root: two agents over the same root would take the same storage nodes
// and rewrite each other's node list and repository headers without a word.
#pragma once

#include <filesystem>

namespace zorv {

class MutableRootLock {
public:
    // The lock file under the root; it stays after the holder ends (removing it would let a
    // third agent lock a new file while the second still holds the old one).
    static constexpr char const* kFileName = "agent.lock";

    // Takes an exclusive lock on the root's lock file (creating the root if it is missing) and
    // writes this process's id into it. Another holder ends this with EBUSY, an error naming
    // the root and the holder's pid.
    explicit MutableRootLock(std::filesystem::path const& root);
    ~MutableRootLock();
    MutableRootLock(MutableRootLock const&) = delete;
    MutableRootLock& operator=(MutableRootLock const&) = delete;

private:
    int m_fd = -1;
};

}  // namespace zorv
