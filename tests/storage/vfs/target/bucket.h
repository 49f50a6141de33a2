// A bucket double for target tests: the cloud double of the driver tests, seen from a root
// folder, so that a repository at the bucket's "/" lives in a temporary directory.
#pragma once

#include <utility>

#include "storage/driver/clouddouble.h"

namespace vfs::target::test {

// Maps paths of a bucket onto a folder on disk. Each override passes its path through at() and
// then calls the GenerationStore method of the same name by its qualified name, which skips
// virtual dispatch and so does not come back here. Generations, flags and results pass through
// unchanged, and rename maps both of its paths. An operation that takes a path and is not
// overridden here would get it unmapped, outside the root.
class RootedBucket : public zorv::storage::test::GenerationStore {
public:
    explicit RootedBucket(std::filesystem::path root) : root_(std::move(root)) {}

    Space space(Path const& path) override { return GenerationStore::space(at(path)); }
    std::vector<Child> children(Path const& path) override { return GenerationStore::children(at(path)); }
    bool createDirectory(Path const& path) override { return GenerationStore::createDirectory(at(path)); }
    bool createDirectories(Path const& path) override { return GenerationStore::createDirectories(at(path)); }
    Time lastWriteTime(Path const& path) override { return GenerationStore::lastWriteTime(at(path)); }
    vfs::File open(Path const& path, Flags flags, int64_t generation) override {
        return GenerationStore::open(at(path), flags, generation);
    }
    bool remove(Path const& path) override { return GenerationStore::remove(at(path)); }
    bool removeIf(Path const& path, int64_t generation) override {
        return GenerationStore::removeIf(at(path), generation);
    }
    bool removeDirectory(Path const& path) override { return GenerationStore::removeDirectory(at(path)); }
    void rename(Path const& from, Path const& to) override { GenerationStore::rename(at(from), at(to)); }
    void resize(Path const& path, int64_t size) override { GenerationStore::resize(at(path), size); }
    uint64_t removeAll(Path const& path) override { return GenerationStore::removeAll(at(path)); }
    uint64_t size(Path const& path) override { return GenerationStore::size(at(path)); }
    Status status(Path const& path) override { return GenerationStore::status(at(path)); }
    void sync(Path const& path) override { GenerationStore::sync(at(path)); }
    FileType type(Path const& path) override { return GenerationStore::type(at(path)); }

private:
    // relative_path() drops the leading slash, because joining an absolute path with / would
    // discard root_. With root_ "/tmp/x", "/a/b" becomes "/tmp/x/a/b", and "/" becomes the folder
    // itself.
    Path at(Path const& path) const { return root_ / path.relative_path(); }
    std::filesystem::path root_;
};

}  // namespace vfs::target::test
