// A cloud file system double for driver tests: objects with generations and writes that land
// only while a precondition on the generation still holds.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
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
    // Objects being stored are staged beside their place and never listed.
    std::vector<vfs::Child> children(vfs::Path const& path) override;
    static constexpr char const* kStaging = ".staged";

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
        // A bucket has no directories: an object lands whatever its prefix. It replaces the old
        // object whole, so readers that opened the old one keep reading it, as a cloud read of
        // one generation does.
        std::filesystem::create_directories(path_.parent_path());
        auto staged = path_;
        staged += GenerationStore::kStaging;
        test::writeAll(staged, content_);
        std::filesystem::rename(staged, path_);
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

// Reads one object as it was when opened, straight from its file, without the store's lock.
class ObjectReader : public vfs::detail::FileBase {
public:
    ObjectReader(std::filesystem::path path, int fd, int64_t size, int64_t generation)
        : path_(std::move(path)), fd_(fd), size_(size), generation_(generation) {}
    ~ObjectReader() override { ::close(fd_); }

    int read(int64_t offset, vfs::ReadSpan span) override {
        size_t done = 0;
        while (done < span.size() && offset + static_cast<int64_t>(done) < size_) {
            ssize_t n = ::pread(fd_, span.data() + done, span.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw Error(std::error_code(errno, std::system_category()), "object read failed");
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        return static_cast<int>(done);
    }
    int write(int64_t, vfs::WriteSpan) override {
        throw Error(std::make_error_code(std::errc::bad_file_descriptor), "object opened for reading");
    }
    int write(vfs::WriteRequests const&) override {
        throw Error(std::make_error_code(std::errc::bad_file_descriptor), "object opened for reading");
    }
    void sync(vfs::Sync) override {}
    void close() override {}
    std::string name() const override { return path_.string(); }
    int64_t size() const override { return size_; }
    vfs::FileType type() const override { return vfs::FileType::regular; }
    int64_t generation() const override { return generation_; }

private:
    std::filesystem::path path_;
    int fd_;
    int64_t size_;
    int64_t generation_;
};

inline std::vector<vfs::Child> GenerationStore::children(vfs::Path const& path) {
    auto found = vfs::local::FileSystem::children(path);
    std::erase_if(found, [](vfs::Child const& child) { return std::string_view(child.name).ends_with(kStaging); });
    return found;
}

inline vfs::File GenerationStore::open(vfs::Path const& path, vfs::Flags flags, int64_t generation) {
    bool writer = (flags & vfs::Write) != 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (!writer) {
        // Missing objects fail as the local file system does.
        vfs::local::FileSystem::open(path, vfs::Read, -1).close();
        auto found = generations.find(path);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw Error(std::error_code(errno, std::system_category()), "object open failed");
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            int const e = errno;
            ::close(fd);
            throw Error(std::error_code(e, std::system_category()), "object stat failed");
        }
        return vfs::File(std::make_shared<ObjectReader>(path, fd, static_cast<int64_t>(st.st_size),
                                                        found == generations.end() ? 0 : found->second));
    }
    return vfs::File(std::make_shared<MemoryFile>(this, path, std::string(), 0, true, generation));
}

}  // namespace zorv::storage::test
