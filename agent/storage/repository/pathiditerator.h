// A lazy, single-pass walk over the ids two levels below a fanned-out tree of the repository
// ("image" or "point"), listing one fan-out directory at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "os/uuid.h"
#include "vfs/vfs.h"

namespace zorv::storage {

class PathIdIterator {
public:
    class impl {
    public:
        impl(vfs::FileSystem const& fileSystem, std::filesystem::path root);

        void advanceToValid();
        void increment();
        UUID const& dereference();
        UUID const* pointer();
        bool equals(std::shared_ptr<impl> const& other) const;

    private:
        bool atEnd() const;
        void listCurrentTop();

        vfs::FileSystem m_fileSystem;
        std::filesystem::path m_root;
        std::vector<vfs::Child> m_topEntries;
        std::vector<vfs::Child> m_entries;
        std::vector<vfs::Child>::size_type m_topPosition = 0;
        std::vector<vfs::Child>::size_type m_position = 0;
        UUID m_current;
    };

    PathIdIterator() = default;
    explicit PathIdIterator(std::shared_ptr<impl> state) : m_impl(std::move(state)) {}

    UUID const& operator*() const { return m_impl->dereference(); }
    UUID const* operator->() const { return m_impl->pointer(); }
    PathIdIterator& operator++() {
        m_impl->increment();
        return *this;
    }

    friend bool operator==(PathIdIterator const& a, PathIdIterator const& b) {
        if (a.m_impl) return a.m_impl->equals(b.m_impl);
        if (!b.m_impl) return true;
        return b.m_impl->equals(nullptr);
    }
    friend bool operator!=(PathIdIterator const& a, PathIdIterator const& b) { return !(a == b); }

private:
    std::shared_ptr<impl> m_impl;
};

inline PathIdIterator begin(PathIdIterator it) { return it; }
inline PathIdIterator end(PathIdIterator const&) { return PathIdIterator(); }

// The walk over a tree root; the storage driver hands these out for its image and point trees.
PathIdIterator makePathIdIterator(vfs::FileSystem const& fileSystem, std::filesystem::path const& root);

}  // namespace zorv::storage
