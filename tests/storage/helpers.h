// Fixtures of the file-layer tests: a fresh temporary directory, and a local file system
// whose operations fail on demand.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "os/errors/error.h"
#include "tempdir.h"
#include "vfs/local.h"
#include "vfs/vfs.h"

namespace zorv::storage::test {

using zorv::test::TempDir;

inline std::string readAll(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(std::filesystem::path const& path, std::string const& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Bytes whose value depends on their position, so that misplaced data shows.
inline std::string pattern(size_t n, size_t seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + seed) * 131 % 251 + 1);
    return s;
}

inline Error injected(int errnum = EIO) {
    return Error(std::error_code(errnum, std::system_category()), "injected failure");
}

class FaultyFileSystem;

// A local file whose writes, syncs and closes fail while the file system says so.
class FaultyFile : public vfs::detail::FileBase {
public:
    FaultyFile(std::shared_ptr<vfs::detail::FileBase> inner, FaultyFileSystem* fs) : inner_(std::move(inner)), fs_(fs) {}

    bool isValid() const override { return inner_->isValid(); }
    void close() override;
    int read(int64_t offset, vfs::ReadSpan span) override { return inner_->read(offset, span); }
    int read(vfs::ReadRequests const& requests) override { return inner_->read(requests); }
    void sync(vfs::Sync sync) override;
    int write(int64_t offset, vfs::WriteSpan span) override;
    int write(vfs::WriteRequests const& requests) override;
    vfs::NativeHandle handle() const override { return inner_->handle(); }
    std::string name() const override { return inner_->name(); }
    int64_t size() const override { return inner_->size(); }
    vfs::FileType type() const override { return inner_->type(); }

private:
    std::shared_ptr<vfs::detail::FileBase> inner_;
    FaultyFileSystem* fs_;
};

class FaultyFileSystem : public vfs::local::FileSystem {
public:
    bool isCloud() const override { return cloud; }
    bool isLocal() const override { return local; }

    bool remove(vfs::Path const& path) override {
        ++removeCalls;
        if (takeFault(failRemoves)) throw injected();
        return vfs::local::FileSystem::remove(path);
    }
    void rename(vfs::Path const& from, vfs::Path const& to) override {
        ++renameCalls;
        if (takeFault(failRenames)) throw injected(renameErrno);
        vfs::local::FileSystem::rename(from, to);
        // A remote store that did the rename but lost the reply.
        if (takeFault(renameThenLost)) throw injected(ENOENT);
    }
    vfs::File open(vfs::Path const& path, vfs::Flags flags, int64_t generation) override {
        {
            std::unique_lock<std::mutex> lock(mutex);
            opened.push_back(path);
            if (holding && !holdUnder.empty() && isUnder(path, holdUnder)) {
                ++held;
                gate.notify_all();
                gate.wait(lock, [&] { return !holding; });
                --held;
            }
        }
        vfs::File file = vfs::local::FileSystem::open(path, flags, generation);
        return vfs::File(std::make_shared<FaultyFile>(file.impl(), this));
    }

    // Opens under `holdUnder` wait from hold() until release(), as a slow disk would keep them.
    void hold() {
        std::lock_guard<std::mutex> lock(mutex);
        holding = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            holding = false;
        }
        gate.notify_all();
    }
    // True once an open is held; false when none came within the minute.
    bool waitForHeldOpen() {
        std::unique_lock<std::mutex> lock(mutex);
        return gate.wait_for(lock, std::chrono::minutes(1), [&] { return held > 0; });
    }

    static bool isUnder(vfs::Path const& path, vfs::Path const& directory) {
        auto const relative = path.lexically_normal().lexically_relative(directory.lexically_normal());
        return !relative.empty() && *relative.begin() != "..";
    }

    static bool takeFault(std::atomic<int>& counter) {
        int n = counter.load();
        while (n > 0)
            if (counter.compare_exchange_weak(n, n - 1)) return true;
        return false;
    }

    bool cloud = false;
    bool local = true;
    std::atomic<int> failRemoves{0};
    std::atomic<int> removeCalls{0};
    std::atomic<int> failRenames{0};
    std::atomic<int> renameThenLost{0};
    int renameErrno = EIO;
    std::atomic<int> renameCalls{0};
    std::atomic<int> failWrites{0};
    // Writes deliver half of what they were given, without an error.
    std::atomic<bool> shortWrites{false};
    std::atomic<int> failSyncs{0};
    // Syncs of files of this name (the last part of the path) fail while it counts; set it
    // before the file system is used.
    std::string failSyncsName;
    std::atomic<int> failSyncsNamed{0};
    std::atomic<int> failCloses{0};
    // Set before the file system is used.
    vfs::Path holdUnder;
    std::mutex mutex;
    std::vector<vfs::Path> opened;

private:
    std::condition_variable gate;
    bool holding = false;
    int held = 0;
};

inline void FaultyFile::close() {
    if (FaultyFileSystem::takeFault(fs_->failCloses)) {
        inner_->close();
        throw injected();
    }
    inner_->close();
}

inline void FaultyFile::sync(vfs::Sync sync) {
    if (FaultyFileSystem::takeFault(fs_->failSyncs)) throw injected();
    if (!fs_->failSyncsName.empty() && std::filesystem::path(inner_->name()).filename() == fs_->failSyncsName &&
        FaultyFileSystem::takeFault(fs_->failSyncsNamed)) {
        throw injected();
    }
    inner_->sync(sync);
}

inline int FaultyFile::write(int64_t offset, vfs::WriteSpan span) {
    if (FaultyFileSystem::takeFault(fs_->failWrites)) throw injected(ENOSPC);
    if (fs_->shortWrites) return inner_->write(offset, span.first(span.size() / 2));
    return inner_->write(offset, span);
}

inline int FaultyFile::write(vfs::WriteRequests const& requests) {
    if (FaultyFileSystem::takeFault(fs_->failWrites)) throw injected(ENOSPC);
    return inner_->write(requests);
}

// A handle on a fresh faulty file system and the implementation to steer it.
struct Faulty {
    std::shared_ptr<FaultyFileSystem> impl = std::make_shared<FaultyFileSystem>();
    vfs::FileSystem fs{impl};
};

}  // namespace zorv::storage::test
