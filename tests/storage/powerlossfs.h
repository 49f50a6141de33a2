// A local file system that remembers what a power loss would keep. Every write, sync, rename
// and removal under its root goes to the real directory and into a model of the tree: each
// file's content as last synced, each directory's entries as last synced and the entry changes
// made since. At the cut the model stops: what the program does afterwards still reaches the
// real directory (so that it winds down as it would), but counts for nothing; whatever returns
// after the cut never returned for the disk. `materialize` writes to a fresh directory one
// state the disk may hold after the reboot: every file as synced
// or as written since, every unsynced entry change of a directory kept or dropped on its own
// (in order; a rename inside one directory is one change), the way a journalling file system
// may commit them.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "os/errors/error.h"
#include "vfs/local.h"
#include "vfs/vfs.h"

namespace zorv::storage::test {

class PowerLossFileSystem : public vfs::detail::FileSystemBase,
                            public std::enable_shared_from_this<PowerLossFileSystem> {
public:
    struct Node;
    using NodePtr = std::shared_ptr<Node>;

    // One entry change of a directory: an add (or the arrival of a rename from elsewhere), a
    // removal (or a departure), or a rename inside the directory.
    struct Change {
        enum Kind { Add, Remove, Rename } kind;
        std::string name;
        std::string to;
        NodePtr node;
    };

    struct Node {
        bool directory = false;
        // Files.
        std::string durable;
        std::optional<std::string> current;  // captured at the cut
        // Directories.
        std::map<std::string, NodePtr> entries;
        std::map<std::string, NodePtr> durableEntries;
        std::vector<Change> changes;
    };

    // Counts, for reports.
    struct Counts {
        std::uint64_t operations = 0;
        std::uint64_t fileSyncs = 0;
        std::uint64_t directorySyncs = 0;
    };

    // The tree under `root` as it stands is taken as durable: a reboot has just happened.
    explicit PowerLossFileSystem(std::filesystem::path root) : root_(std::filesystem::absolute(root).lexically_normal()) {
        root_ = strip(root_);
        rootNode_ = scan(root_);
    }

    // The mutating operation with this number (from 1) is the first the disk never sees.
    void cutAt(std::uint64_t operation) {
        std::lock_guard lock(mutex_);
        cutAt_ = operation;
    }

    void cut() {
        std::lock_guard lock(mutex_);
        cutLocked();
    }

    bool dead() const {
        std::lock_guard lock(mutex_);
        return dead_;
    }

    Counts counts() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }

    // Writes one state the disk may hold after the cut to `target` (a directory to create).
    void materialize(std::filesystem::path const& target, std::mt19937_64& rng) {
        std::lock_guard lock(mutex_);
        if (!dead_) cutLocked();
        std::map<Node*, std::map<std::string, NodePtr>> chosen;
        std::map<Node*, std::string> contents;
        build(*rootNode_, target, rng, chosen, contents, 0);
    }

    // ---- vfs::detail::FileSystemBase

    bool isValid() const override { return true; }
    int type() const override { return vfs::FileSystemKind::Local; }
    bool isLocal() const override { return true; }
    bool checkFlags(vfs::Flags) const override { return true; }
    vfs::Space space(vfs::Path const& path) override {
        auto lock = alive();
        return local().space(path);
    }
    std::vector<vfs::Child> children(vfs::Path const& path) override {
        auto lock = alive();
        return local().children(path);
    }
    bool createDirectory(vfs::Path const& path) override {
        auto lock = alive();
        return makeDirectory(path);
    }
    bool createDirectories(vfs::Path const& path) override {
        auto lock = alive();
        vfs::Path at;
        bool made = false;
        for (auto const& part : strip(path)) {
            at /= part;
            if (std::filesystem::is_directory(at)) continue;
            made = makeDirectory(at) || made;
        }
        return made;
    }
    vfs::Time lastWriteTime(vfs::Path const& path) override {
        auto lock = alive();
        return local().lastWriteTime(path);
    }
    vfs::File open(vfs::Path const& path, vfs::Flags flags, int64_t generation) override;
    bool remove(vfs::Path const& path) override {
        auto lock = alive();
        bool modeled = mutate();
        bool removed = local().remove(path);
        if (removed && modeled) unlink(path);
        return removed;
    }
    bool removeIf(vfs::Path const& path, int64_t generation) override {
        if (generation != -1 && generation != 0) return FileSystemBase::removeIf(path, generation);
        return remove(path);
    }
    bool removeDirectory(vfs::Path const& path) override { return remove(path); }
    void rename(vfs::Path const& from, vfs::Path const& to) override {
        auto lock = alive();
        bool modeled = mutate();
        local().rename(from, to);
        if (!modeled) return;
        auto [fromDir, fromName] = locate(from);
        auto [toDir, toName] = locate(to);
        if (!fromDir || !toDir) return;
        auto found = fromDir->entries.find(fromName);
        if (found == fromDir->entries.end()) return;
        NodePtr node = found->second;
        fromDir->entries.erase(found);
        toDir->entries[toName] = node;
        if (fromDir == toDir) {
            fromDir->changes.push_back({Change::Rename, fromName, toName, node});
        } else {
            fromDir->changes.push_back({Change::Remove, fromName, {}, nullptr});
            toDir->changes.push_back({Change::Add, toName, {}, node});
        }
    }
    void resize(vfs::Path const& path, int64_t size) override {
        auto lock = alive();
        mutate();
        local().resize(path, size);
    }
    uint64_t removeAll(vfs::Path const& path) override {
        auto lock = alive();
        bool modeled = mutate();
        uint64_t removed = local().removeAll(path);
        if (removed > 0 && modeled) unlink(path);
        return removed;
    }
    uint64_t size(vfs::Path const& path) override {
        auto lock = alive();
        return local().size(path);
    }
    vfs::Status status(vfs::Path const& path) override {
        auto lock = alive();
        return local().status(path);
    }
    void sync(vfs::Path const& path) override {
        auto lock = alive();
        vfs::Path dir = path.has_filename() ? path.parent_path() : path;
        if (auto node = find(dir)) syncNode(*node, nullptr, dir);
    }
    vfs::FileType type(vfs::Path const& path) override {
        auto lock = alive();
        return local().type(path);
    }

    // ---- used by the files

    std::unique_lock<std::mutex> alive() const { return std::unique_lock(mutex_); }

    // Counts a mutating operation; false from the cut on, when the model no longer follows.
    bool mutate() {
        if (dead_) return false;
        ++counts_.operations;
        if (cutAt_ && counts_.operations >= cutAt_) {
            cutLocked();
            return false;
        }
        return true;
    }

    // Directory syncs that fail, by the directory's path.
    void failDirectorySyncs(std::function<bool(vfs::Path const&)> which) {
        std::lock_guard lock(mutex_);
        failSync_ = std::move(which);
    }

    void syncNode(Node& node, vfs::detail::FileBase* file, vfs::Path const& path) {
        if (node.directory && failSync_ && failSync_(strip(std::filesystem::absolute(path))))
            throw Error(std::error_code(EIO, std::system_category()), "directory sync failed");
        if (!mutate()) return;
        if (node.directory) {
            ++counts_.directorySyncs;
            node.durableEntries = node.entries;
            node.changes.clear();
            return;
        }
        ++counts_.fileSyncs;
        if (file) node.durable = file->read();
    }

private:
    static vfs::Path strip(vfs::Path path) {
        path = path.lexically_normal();
        std::string text = path.string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return vfs::Path(text);
    }

    static vfs::FileSystem local() { return vfs::local::filesystem(); }

    NodePtr scan(vfs::Path const& path) {
        auto node = std::make_shared<Node>();
        if (std::filesystem::is_directory(path)) {
            node->directory = true;
            for (auto const& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_symlink()) continue;
                node->entries[entry.path().filename().string()] = scan(entry.path());
            }
            node->durableEntries = node->entries;
        } else {
            std::ifstream in(path, std::ios::binary);
            node->durable.assign(std::istreambuf_iterator<char>(in), {});
        }
        return node;
    }

    // The directory node that holds a path's last component, and that component; no node
    // when the path lies outside the root.
    std::pair<Node*, std::string> locate(vfs::Path const& path) {
        vfs::Path p = strip(std::filesystem::absolute(path));
        vfs::Path relative = p.lexically_relative(root_);
        if (relative.empty() || *relative.begin() == ".." || relative == ".") return {nullptr, {}};
        Node* dir = rootNode_.get();
        std::vector<std::string> parts;
        for (auto const& part : relative) parts.push_back(part.string());
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            auto found = dir->entries.find(parts[i]);
            if (found == dir->entries.end() || !found->second->directory) return {nullptr, {}};
            dir = found->second.get();
        }
        return {dir, parts.back()};
    }

    NodePtr find(vfs::Path const& path) {
        vfs::Path p = strip(std::filesystem::absolute(path));
        if (p == root_) return rootNode_;
        auto [dir, name] = locate(p);
        if (!dir) return nullptr;
        auto found = dir->entries.find(name);
        return found == dir->entries.end() ? nullptr : found->second;
    }

    bool makeDirectory(vfs::Path const& path) {
        bool modeled = mutate();
        bool made = local().createDirectory(path);
        if (made && modeled) {
            auto [dir, name] = locate(path);
            if (dir) {
                auto node = std::make_shared<Node>();
                node->directory = true;
                dir->entries[name] = node;
                dir->changes.push_back({Change::Add, name, {}, node});
            }
        }
        return made;
    }

    // Drops a path and, below it, every entry of the removed directories.
    void unlink(vfs::Path const& path) {
        auto [dir, name] = locate(path);
        if (!dir) return;
        auto found = dir->entries.find(name);
        if (found == dir->entries.end()) return;
        clearTree(*found->second);
        dir->entries.erase(found);
        dir->changes.push_back({Change::Remove, name, {}, nullptr});
    }

    static void clearTree(Node& node) {
        if (!node.directory) return;
        for (auto& [name, child] : node.entries) {
            clearTree(*child);
            node.changes.push_back({Change::Remove, name, {}, nullptr});
        }
        node.entries.clear();
    }

    void cutLocked() {
        if (dead_) return;
        dead_ = true;
        capture(*rootNode_, root_);
    }

    // What each file reachable now holds on the real disk.
    static void capture(Node& node, vfs::Path const& path) {
        if (!node.directory) {
            std::ifstream in(path, std::ios::binary);
            node.current.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return;
        }
        for (auto& [name, child] : node.entries) capture(*child, path / name);
    }

    static void build(Node& node, vfs::Path const& target, std::mt19937_64& rng,
                      std::map<Node*, std::map<std::string, NodePtr>>& chosen, std::map<Node*, std::string>& contents,
                      int depth) {
        if (depth > 64) return;
        if (!node.directory) {
            auto found = contents.find(&node);
            if (found == contents.end()) {
                bool keepNew = node.current && *node.current != node.durable && rng() % 2 == 0;
                found = contents.emplace(&node, keepNew ? *node.current : node.durable).first;
            }
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            out.write(found->second.data(), static_cast<std::streamsize>(found->second.size()));
            return;
        }
        std::filesystem::create_directory(target);
        auto found = chosen.find(&node);
        if (found == chosen.end()) {
            auto entries = node.durableEntries;
            for (auto const& change : node.changes) {
                if (rng() % 2 == 0) continue;  // this change never reached the disk
                switch (change.kind) {
                case Change::Add: entries[change.name] = change.node; break;
                case Change::Remove: entries.erase(change.name); break;
                case Change::Rename:
                    entries.erase(change.name);
                    entries[change.to] = change.node;
                    break;
                }
            }
            found = chosen.emplace(&node, std::move(entries)).first;
        }
        auto const entries = found->second;
        for (auto const& [name, child] : entries) build(*child, target / name, rng, chosen, contents, depth + 1);
    }

    vfs::Path root_;
    NodePtr rootNode_;
    mutable std::mutex mutex_;
    bool dead_ = false;
    std::uint64_t cutAt_ = 0;
    Counts counts_;
    std::function<bool(vfs::Path const&)> failSync_;
};

// A file under the power-loss file system: writes reach the real file, a sync records what the
// file holds now as durable. No native handle, so that nothing copies around the model.
class PowerLossFile : public vfs::detail::FileBase {
public:
    PowerLossFile(vfs::File inner, PowerLossFileSystem::NodePtr node, std::shared_ptr<PowerLossFileSystem> fs,
                  vfs::Path path)
        : inner_(std::move(inner)), node_(std::move(node)), fs_(std::move(fs)), path_(std::move(path)) {}

    bool isValid() const override { return inner_.isValid(); }
    void close() override { inner_.close(); }
    std::string read() override {
        auto lock = fs_->alive();
        return inner_.read();
    }
    int read(int64_t offset, vfs::ReadSpan span) override {
        auto lock = fs_->alive();
        return inner_.read(offset, span);
    }
    int read(vfs::ReadRequests const& requests) override {
        auto lock = fs_->alive();
        return inner_.read(requests);
    }
    void sync(vfs::Sync) override {
        auto lock = fs_->alive();
        if (node_) {
            fs_->syncNode(*node_, inner_.impl().get(), path_);
        } else {
            fs_->mutate();
        }
    }
    int write(int64_t offset, vfs::WriteSpan span) override {
        auto lock = fs_->alive();
        fs_->mutate();
        return inner_.write(offset, span);
    }
    int write(vfs::WriteRequests const& requests) override {
        auto lock = fs_->alive();
        fs_->mutate();
        return inner_.write(requests);
    }
    vfs::NativeHandle handle() const override { return {}; }
    std::string name() const override { return inner_.name(); }
    int64_t size() const override { return inner_.size(); }
    vfs::FileType type() const override { return inner_.type(); }
    int64_t generation() const override { return 0; }

private:
    vfs::File inner_;
    PowerLossFileSystem::NodePtr node_;
    std::shared_ptr<PowerLossFileSystem> fs_;
    vfs::Path path_;
};

inline vfs::File PowerLossFileSystem::open(vfs::Path const& path, vfs::Flags flags, int64_t generation) {
    auto lock = alive();
    bool const creates = (flags & vfs::Truncate) || (flags & vfs::Exclusive);
    bool modeled = creates || (flags & vfs::Write) ? mutate() : !dead_;
    NodePtr before = modeled ? find(path) : nullptr;
    vfs::File inner = local().open(path, flags, generation);
    NodePtr node = before;
    if (!node && creates && modeled) {
        auto [dir, name] = locate(path);
        if (dir) {
            node = std::make_shared<Node>();
            dir->entries[name] = node;
            dir->changes.push_back({Change::Add, name, {}, node});
        }
    }
    return vfs::File(std::make_shared<PowerLossFile>(std::move(inner), std::move(node), shared_from_this(), path));
}

}  // namespace zorv::storage::test
