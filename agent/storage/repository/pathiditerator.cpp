/*
 * Keeps two cursors, one over the fan-out directories and one over the entries of the current
 * directory. Construction and increment both end in advanceToValid(), which leaves the cursors
 * either on an entry whose name is a valid UUID or at the end. Dereferencing relies on that and
 * makes no check of its own.
 */
#include "storage/repository/pathiditerator.h"

#include <fmt/format.h>

#include "os/errors/error.h"
#include "os/log/log.h"

namespace zorv::storage {

PathIdIterator::impl::impl(vfs::FileSystem const& fileSystem, std::filesystem::path root)
    : m_fileSystem(fileSystem), m_root(std::move(root)) {
    // A tree that cannot be listed, or does not exist yet, is an empty walk.
    Error error;
    m_topEntries = m_fileSystem.children(m_root, error);
    if (error) m_topEntries.clear();
    m_topPosition = 0;
    if (m_topPosition < m_topEntries.size()) listCurrentTop();
    advanceToValid();
}

void PathIdIterator::impl::listCurrentTop() {
    auto const& name = m_topEntries[m_topPosition].name;
    Error error;
    m_entries = m_fileSystem.children(m_root / name, error);
    if (error) {
        log::impl(3, false, "Image directory appears to be invalid", "path", name, "ec",
                  fmt::format("{}:{}", error.code().category().name(), error.code().value()));
        m_entries.clear();
    }
    m_position = 0;
}

bool PathIdIterator::impl::atEnd() const {
    return m_topPosition >= m_topEntries.size() && m_position >= m_entries.size();
}

void PathIdIterator::impl::advanceToValid() {
    for (;;) {
        // A loop rather than a single step, because a fan-out directory may be empty or fail to
        // list. With two directories, the second one empty, leaving the first lists the second,
        // finds 0 entries, raises m_topPosition to 2 and stops.
        while (m_position >= m_entries.size()) {
            if (m_topPosition >= m_topEntries.size()) return;
            ++m_topPosition;
            if (m_topPosition >= m_topEntries.size()) {
                // The end: the entries of the last fan-out directory are all behind us.
                m_position = m_entries.size();
                return;
            }
            listCurrentTop();
        }
        auto name = std::filesystem::path(m_entries[m_position].name).filename().string();
        if (UUID::isValid(name)) return;
        ++m_position;
    }
}

void PathIdIterator::impl::increment() {
    ++m_position;
    advanceToValid();
}

// Must not be called at the end, where m_position no longer indexes an entry. The reference is to
// m_current, which the next dereference overwrites.
UUID const& PathIdIterator::impl::dereference() {
    m_current = UUID(std::filesystem::path(m_entries[m_position].name).filename().string());
    return m_current;
}

UUID const* PathIdIterator::impl::pointer() { return &dereference(); }

bool PathIdIterator::impl::equals(std::shared_ptr<impl> const& other) const {
    // Only positions are compared, so the answer has meaning only between walks over the same
    // tree. A null other stands for the end iterator.
    if (other) return m_topPosition == other->m_topPosition && m_position == other->m_position;
    return atEnd();
}

PathIdIterator makePathIdIterator(vfs::FileSystem const& fileSystem, std::filesystem::path const& root) {
    return PathIdIterator(std::make_shared<PathIdIterator::impl>(fileSystem, root));
}

}  // namespace zorv::storage
