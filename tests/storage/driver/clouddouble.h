// A cloud file system double for driver tests: objects with generations and writes that land
// only while a precondition on the generation still holds.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "../helpers.h"
#include "storage/fileio.h"

namespace zorv::storage::test {

// A bucket-like store over a local directory: every object has a generation, and a write
// opened with a generation of 0 or more lands only while the object still has it (0: the
// object must not exist). The check and the store happen together when the writer closes.
class GenerationStore : public vfs::local::FileSystem {
public:
    bool isCloud() const override { return true; }
    bool isLocal() const override { return false; }

    vfs::File open(vfs::Path const& path, vfs::Flags flags, int64_t generation) override;

    // Runs once, just before the next conditional write is checked: another writer's turn.
    std::function<void()> interloper;
    std::atomic<int> refused{0};

    std::mutex mutex;
    std::map<std::filesystem::path, int64_t> generations;
    int64_t nextGeneration = 1;
};

class MemoryFile : public vfs::detail::FileBase {
public:
    MemoryFile(GenerationStore* store, std::filesystem::path path, std::string content, int64_t generation,
               bool writer, int64_t condition)
        : store_(store), path_(std::move(path)), content_(std::move(content)), generation_(generation),
          writer_(writer), condition_(condition) {}

    int read(int64_t offset, vfs::ReadSpan span) override {
        if (offset >= static_cast<int64_t>(content_.size())) return 0;
        auto n = std::min<size_t>(span.size(), content_.size() - static_cast<size_t>(offset));
        std::memcpy(span.data(), content_.data() + offset, n);
        return static_cast<int>(n);
    }
    int write(int64_t offset, vfs::WriteSpan span) override {
        if (content_.size() < static_cast<size_t>(offset) + span.size()) content_.resize(offset + span.size());
        std::memcpy(content_.data() + offset, span.data(), span.size());
        return static_cast<int>(span.size());
    }
    int write(vfs::WriteRequests const& requests) override {
        vfs::detail::checkVectorTotal(requests);
        int total = 0;
        for (auto const& [offset, span] : requests) total += write(offset, span);
        return total;
    }
    void sync(vfs::Sync) override {}
    void close() override {
        if (!writer_ || closed_) return;
        closed_ = true;
        if (condition_ >= 0 && store_->interloper) {
            auto turn = std::exchange(store_->interloper, nullptr);
            turn();
        }
        std::lock_guard<std::mutex> lock(store_->mutex);
        auto found = store_->generations.find(path_);
        int64_t current = found == store_->generations.end() ? 0 : found->second;
        if (condition_ >= 0 && condition_ != current) {
            ++store_->refused;
            throw Error(make_error_code(proto::errc::PRECONDITION_NOT_MET), "generation changed");
        }
        // A bucket has no directories: an object lands whatever its prefix.
        std::filesystem::create_directories(path_.parent_path());
        test::writeAll(path_, content_);
        store_->generations[path_] = store_->nextGeneration++;
    }
    std::string name() const override { return path_.string(); }
    int64_t size() const override { return static_cast<int64_t>(content_.size()); }
    vfs::FileType type() const override { return vfs::FileType::regular; }
    int64_t generation() const override { return generation_; }

private:
    GenerationStore* store_;
    std::filesystem::path path_;
    std::string content_;
    int64_t generation_;
    bool writer_;
    int64_t condition_;
    bool closed_ = false;
};

inline vfs::File GenerationStore::open(vfs::Path const& path, vfs::Flags flags, int64_t generation) {
    bool writer = (flags & vfs::Write) != 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (!writer) {
        // Missing objects fail as the local file system does.
        vfs::local::FileSystem::open(path, vfs::Read, -1).close();
        auto found = generations.find(path);
        return vfs::File(std::make_shared<MemoryFile>(this, path, test::readAll(path),
                                                      found == generations.end() ? 0 : found->second, false, -1));
    }
    return vfs::File(std::make_shared<MemoryFile>(this, path, std::string(), 0, true, generation));
}

}  // namespace zorv::storage::test
